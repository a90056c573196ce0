// QEMU's 16550 line as a host pseudo-terminal or a TCP listener on
// 127.0.0.1: the bytes of QEMU's serial backend relayed both ways to the
// program at the far end (0xFF doubled towards QEMU's telnet-mode socket);
// or a loopback plug, its bytes relayed back to itself (no modem lines).
// A TCP listener takes one connection at a time, the next after the far end
// closes. The pty's terminal is raw and held open, so the far end may come
// and go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "machine/qemu/qemu_uart.h"

namespace machine::qemu {

class QemuHostLine {
 public:
  // Null with a one-line *error when the pty, the socket or the relay's
  // thread cannot be had, or QEMU's socket was handed out already.
  static std::unique_ptr<QemuHostLine> Pty(QemuUart& qemu, std::string* error);
  // Port 0 picks a free port; Address() tells which.
  static std::unique_ptr<QemuHostLine> Listen(QemuUart& qemu, std::uint16_t port, std::string* error);
  static std::unique_ptr<QemuHostLine> Loopback(QemuUart& qemu, std::string* error);
  ~QemuHostLine();
  QemuHostLine(const QemuHostLine&) = delete;
  QemuHostLine& operator=(const QemuHostLine&) = delete;

  // "/dev/pts/5" or "127.0.0.1:40123"; empty for a loopback plug.
  const std::string& Address() const { return address_; }

  static constexpr std::size_t kBufferLimit = 1 << 16;

 private:
  QemuHostLine(int farFd, int listenFd, int slaveFd, std::string address);
  // Takes QEMU's socket and starts the relay; false with *error otherwise.
  bool Open(QemuUart& qemu, std::string* error);
  static std::unique_ptr<QemuHostLine> Opened(std::unique_ptr<QemuHostLine> line, QemuUart& qemu,
                                              std::string* error);
  void Run();
  void RunLoopback();
  // The relay's steps; false when the descriptor is gone.
  bool Pull(int fd, std::vector<std::uint8_t>& into, bool escape);
  bool Push(int fd, std::vector<std::uint8_t>& from);
  void DropFar();

  int qemuFd_ = -1;
  int farFd_ = -1;     // owned by the relay thread once it runs
  int listenFd_ = -1;  // -1 for a pty
  int slaveFd_ = -1;   // -1 for tcp
  int wakeFd_ = -1;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::vector<std::uint8_t> toFar_;   // relay thread only
  std::vector<std::uint8_t> toQemu_;  // relay thread only
  std::thread thread_;
};

}  // namespace machine::qemu
