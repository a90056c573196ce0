/*
 * Queues bytes for a port and writes them from a platform thread, so that Put does not wait for
 * the port. Run moves up to kTake bytes from pending into a chunk and offers it to writeSlice
 * until it is taken, given up, purged or stopped. The queue and its flags are guarded by lock,
 * while sliceLock is held around each slice so that Purge can wait one out.
 */
#include "gateway/port_writer.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace gateway {
namespace {

constexpr std::size_t kTake = 4096;  // the most one write is asked to take

}  // namespace

PortWriter::PortWriter(std::size_t capacity, WriteSlice writeSlice, AbortPort abortPort, Progress progress)
    : capacity(capacity), writeSlice(std::move(writeSlice)), abortPort(std::move(abortPort)),
      progress(std::move(progress)) {}

PortWriter::~PortWriter() { Finish(); }

bool PortWriter::Start(std::string* error) {
  if (!work.Made()) {
    if (error) *error = "the platform made no event for the port's writer";
    return false;
  }
  thread = PlatformThread::Start([this] { Run(); }, error);
  return thread != nullptr;
}

std::size_t PortWriter::Room() {
  std::lock_guard<std::mutex> hold(lock);
  // Bytes already moved into the chunk do not count: capacity 8192 with 5000 pending leaves 3192.
  // Put does not check this limit, so ask here first.
  return stopped || pending.size() >= capacity ? 0 : capacity - pending.size();
}

void PortWriter::Put(const uint8_t* data, std::size_t size) {
  if (size == 0) return;
  {
    std::lock_guard<std::mutex> hold(lock);
    pending.insert(pending.end(), data, data + size);
  }
  work.Set();
}

void PortWriter::Purge() {
  {
    std::lock_guard<std::mutex> hold(lock);
    pending.clear();
    // Run compares this with the number it noted for its chunk and drops the rest of an older one.
    ++generation;
  }
  abortPort();  // the slice in flight returns now
  // A slice begun just before the abort ends within its bound; every later
  // one sees the new generation and is not made.
  std::lock_guard<std::mutex> slice(sliceLock);
}

bool PortWriter::Drained() {
  std::lock_guard<std::mutex> hold(lock);
  return stopped || (pending.empty() && !writing);
}

void PortWriter::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock);
    stopped = true;
  }
  work.Set();
}

void PortWriter::Finish() {
  Stop();
  if (thread) thread->Join();
}

void PortWriter::Run() {
  std::vector<uint8_t> chunk;
  for (;;) {
    uint64_t taken = 0;
    bool wasWriting = false;
    for (;;) {
      std::unique_lock<std::mutex> hold(lock);
      wasWriting = wasWriting || writing;
      writing = false;
      if (stopped) return;
      if (!pending.empty()) break;
      hold.unlock();
      // Called without the lock, so that the callback can use Room, Put or Drained, which take it.
      if (wasWriting) progress();  // drained
      wasWriting = false;
      work.Wait();
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      const std::size_t size = std::min(pending.size(), kTake);
      chunk.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
      taken = generation;
      writing = true;
    }
    progress();  // room for the reader
    std::size_t done = 0;
    while (done < chunk.size()) {
      std::lock_guard<std::mutex> slice(sliceLock);
      {
        // Taken inside sliceLock. Purge therefore releases lock before it asks for sliceLock, as
        // nesting them the other way round could deadlock.
        std::lock_guard<std::mutex> hold(lock);
        if (stopped || generation != taken) break;
      }
      const Slice result = writeSlice(chunk.data() + done, chunk.size() - done);
      done += std::min(result.taken, chunk.size() - done);
      if (result.giveUp) break;
    }
  }
}

}  // namespace gateway
