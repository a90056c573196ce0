/*
 * Queues bytes under `lock` while one thread hands them to the port in slices, with that lock
 * released during the write. The caller asks AwaitRoom, then calls Put; Run moves a chunk out of
 * `pending` and writes it. Purge and Stop reach a chunk already moved out through `generation` and
 * `stopped`, checked before each slice.
 */
#include "gateway/port_writer.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace gateway {
namespace {

constexpr std::size_t kTake = 4096;  // the most one write is asked to take

}  // namespace

PortWriter::PortWriter(std::size_t capacity, WriteSlice writeSlice, AbortPort abortPort)
    : capacity(capacity), writeSlice(std::move(writeSlice)), abortPort(std::move(abortPort)) {
  thread = std::thread([this] { Run(); });
}

PortWriter::~PortWriter() { Finish(); }

std::size_t PortWriter::AwaitRoom() {
  std::unique_lock<std::mutex> hold(lock);
  changed.wait(hold, [this] { return stopped || pending.size() < capacity; });
  // Bytes in Run's chunk don't count: with capacity 8192 and 6000 pending, room is 2192, then 6288
  // once Run takes 4096.
  return stopped ? 0 : capacity - pending.size();
}

void PortWriter::Put(const uint8_t* data, std::size_t size) {
  if (size == 0) return;
  {
    std::lock_guard<std::mutex> hold(lock);
    pending.insert(pending.end(), data, data + size);
  }
  changed.notify_all();
}

void PortWriter::Purge() {
  {
    std::lock_guard<std::mutex> hold(lock);
    pending.clear();
    ++generation;
  }
  changed.notify_all();
  abortPort();  // the slice in flight returns now
  // A slice begun just before the abort ends within its bound; every later
  // one sees the new generation and is not made.
  std::lock_guard<std::mutex> slice(sliceLock);
}

void PortWriter::AwaitDrained() {
  std::unique_lock<std::mutex> hold(lock);
  // An empty `pending` is not enough, as the last chunk may still be on its way.
  changed.wait(hold, [this] { return stopped || (pending.empty() && !writing); });
}

void PortWriter::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock);
    stopped = true;
  }
  changed.notify_all();
}

void PortWriter::Finish() {
  Stop();
  // A second call, as from the destructor, finds nothing to join.
  if (thread.joinable()) thread.join();
}

void PortWriter::Run() {
  std::vector<uint8_t> chunk;
  for (;;) {
    uint64_t taken = 0;
    {
      std::unique_lock<std::mutex> hold(lock);
      writing = false;
      changed.notify_all();
      changed.wait(hold, [this] { return stopped || !pending.empty(); });
      if (stopped) return;
      const std::size_t size = std::min(pending.size(), kTake);
      chunk.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
      taken = generation;
      writing = true;
    }
    changed.notify_all();  // room for the reader
    std::size_t done = 0;
    while (done < chunk.size()) {
      // Taken before `lock`; Purge releases `lock` before it waits here, so the two cannot
      // deadlock.
      std::lock_guard<std::mutex> slice(sliceLock);
      {
        std::lock_guard<std::mutex> hold(lock);
        if (stopped || generation != taken) break;
      }
      const Slice result = writeSlice(chunk.data() + done, chunk.size() - done);
      // Capped so that `done` cannot pass the chunk's end and wrap the next size.
      done += std::min(result.taken, chunk.size() - done);
      // Drops this chunk only; bytes still in `pending` are tried next.
      if (result.giveUp) break;
    }
  }
}

}  // namespace gateway
