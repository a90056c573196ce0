// Client data on its way to the port, apart from the thread that reads the
// client: a small bounded buffer and a thread that writes it to the port in
// slices. The reader asks for room before it reads the client, so a port
// held by flow control fills the buffer and then TCP holds the client back
// (nothing is dropped), while the client's commands, read on, are carried
// out at once. A purge of the transmit side drops what is buffered and
// what the slice in flight has not written.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace gateway {

class PortWriter {
 public:
  struct Slice {
    std::size_t taken = 0;  // bytes the port took
    bool giveUp = false;    // drop the rest of this write (port closed, write aborted, client gone)
  };
  // One bounded write call to the port.
  using WriteSlice = std::function<Slice(const uint8_t* data, std::size_t size)>;
  // Aborts the write call in flight and drops what the port holds to send.
  using AbortPort = std::function<void()>;

  PortWriter(std::size_t capacity, WriteSlice writeSlice, AbortPort abortPort);
  ~PortWriter();  // Finish()
  PortWriter(const PortWriter&) = delete;
  PortWriter& operator=(const PortWriter&) = delete;

  // Waits until the buffer has room, and answers how much (0 once stopped).
  std::size_t AwaitRoom();
  // Appends in order. Never drops: the caller put no more than AwaitRoom
  // allowed.
  void Put(const uint8_t* data, std::size_t size);
  // Drops everything not yet written; once it returns, none of it reaches
  // the port.
  void Purge();
  // Waits until everything was written (or given up), or Stop.
  void AwaitDrained();
  // Ends the waits; the thread ends after the slice in flight.
  void Stop();
  // Stop, and join the thread.
  void Finish();

 private:
  void Run();

  const std::size_t capacity;
  const WriteSlice writeSlice;
  const AbortPort abortPort;

  std::mutex lock;  // everything below but sliceLock
  std::condition_variable changed;
  std::deque<uint8_t> pending;
  uint64_t generation = 0;  // one more per purge
  bool writing = false;     // the thread holds bytes taken from `pending`
  bool stopped = false;

  // Held by the thread across each slice: a purge that got it knows that
  // every later slice sees its generation.
  std::mutex sliceLock;
  std::thread thread;
};

}  // namespace gateway
