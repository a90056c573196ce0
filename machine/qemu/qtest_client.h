// The client side of QEMU's qtest protocol: one command line at a time, its
// answer awaited; the interrupt reports ("IRQ raise N", "IRQ lower N") that
// QEMU sends between answers are taken apart by the one reader thread and
// handed to a callback, in the order QEMU sent them (so a report caused by
// a command reaches the callback before that command returns).
//
// Locks: commandMutex_ (one command in flight), then mutex_ (the answers).
// The callback runs on the reader thread with neither held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace machine::qemu {

class QtestClient {
 public:
  using IrqReport = std::function<void(unsigned line, bool high)>;

  // Takes the connected socket; the reader starts at once.
  QtestClient(int fd, IrqReport report);
  // Stops the reader: no report is made after this returns.
  ~QtestClient();
  QtestClient(const QtestClient&) = delete;
  QtestClient& operator=(const QtestClient&) = delete;

  // The answer line ("OK", "OK 0x0060", "FAIL ..."), or nothing once QEMU
  // is gone or has not answered within the bound.
  std::optional<std::string> Command(const std::string& line);

  std::optional<std::uint8_t> Inb(unsigned port);
  bool Outb(unsigned port, std::uint8_t value);

  bool Alive() const;
  std::uint64_t Commands() const;

 private:
  void Run();
  void Take(const std::string& line);

  const int fd_;
  const IrqReport report_;
  std::mutex commandMutex_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;   // with mutex_
  std::deque<std::string> answers_;    // guarded by mutex_
  bool alive_ = true;                  // guarded by mutex_
  std::uint64_t commands_ = 0;         // guarded by mutex_
  std::thread reader_;
};

}  // namespace machine::qemu
