// Client data on its way to the port, apart from the loop that reads the
// client: a small bounded buffer and a platform thread that writes it to
// the port in slices. The loop reads the client only as far as there is
// room, so a port held by flow control fills the buffer and then TCP holds
// the client back (nothing is dropped), while the client's commands, read
// on, are carried out at once. A purge of the transmit side drops what is
// buffered and what the slice in flight has not written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/platform_thread.h"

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
  // Called on the writer's thread when room appeared or everything was
  // written: the reader may look again (Room, Drained). Must not block.
  using Progress = std::function<void()>;

  PortWriter(std::size_t capacity, WriteSlice writeSlice, AbortPort abortPort, Progress progress);
  ~PortWriter();  // Finish()
  PortWriter(const PortWriter&) = delete;
  PortWriter& operator=(const PortWriter&) = delete;

  // Starts the writer's thread; false with *error when the platform has none.
  bool Start(std::string* error);
  // How much Put may take now (0 once stopped).
  std::size_t Room();
  // Appends in order. Never drops: the caller put no more than Room allowed.
  void Put(const uint8_t* data, std::size_t size);
  // Drops everything not yet written; once it returns, none of it reaches
  // the port.
  void Purge();
  // True when everything was written (or given up), or once stopped.
  bool Drained();
  // Ends the thread after the slice in flight.
  void Stop();
  // Stop, and join the thread.
  void Finish();

 private:
  void Run();

  const std::size_t capacity;
  const WriteSlice writeSlice;
  const AbortPort abortPort;
  const Progress progress;

  std::mutex lock;  // everything below but sliceLock; a leaf, held for no call
  std::deque<uint8_t> pending;
  uint64_t generation = 0;  // one more per purge
  bool writing = false;     // the thread holds bytes taken from `pending`
  bool stopped = false;

  // Held by the thread across each slice: a purge that got it knows that
  // every later slice sees its generation. Only the reader's side waits for
  // it, never another platform thread.
  std::mutex sliceLock;
  PlatformEvent work;  // set for new bytes, a purge and the stop
  std::unique_ptr<PlatformThread> thread;
};

}  // namespace gateway
