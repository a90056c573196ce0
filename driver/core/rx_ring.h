// The receive ring: one producer (DispatchInterrupts, inside the device's
// intrLock) and consumers serialised by rxLock (the reader, the receive
// purge), with no lock between the two sides.
//
// What the core relies on:
// - both indexes stay below Size(); equal indexes mean empty, so one byte is
//   always free and at most Size() - 1 are stored;
// - the bytes from the read index up to the write index (wrapping) are the
//   consumers', the rest of the storage the producer's: only the producer
//   moves the write index, only a consumer the read index;
// - each side publishes its index with a release store after touching its
//   bytes, and reads the other side's with an acquire load, so bytes handed
//   over are seen complete.
#pragma once

#include <atomic>
#include <cstring>

#include "platform/types.h"

class RxRing {
 public:
  // Once, by COM_Init, before either side runs. The storage is the caller's.
  void Attach(BYTE* bytes, DWORD bytesSize) {
    storage = bytes;
    size = bytesSize;
    readIndex.store(0);
    writeIndex.store(0);
  }
  BYTE* Storage() const { return storage; }
  DWORD Size() const { return size; }

  // Bytes stored; any thread, no lock (each index is read once).
  DWORD Count() const {
    const DWORD write = writeIndex.load(std::memory_order_acquire);
    const DWORD read = readIndex.load(std::memory_order_acquire);
    return Used(read, write);
  }
  // Size() less the bytes stored (the byte always kept free included).
  DWORD FreeBytes() const { return size - Count(); }

  // Producer side. The free bytes from the write index on without wrapping,
  // the one kept free left out.
  DWORD ContiguousRoom() const {
    const DWORD write = writeIndex.load(std::memory_order_relaxed);
    const DWORD read = readIndex.load(std::memory_order_acquire);
    if (read == 0) return size - write - 1;
    if (read > write) return read - write - 1;
    return size - write;
  }
  BYTE* WritePosition() const { return storage + writeIndex.load(std::memory_order_relaxed); }
  // Hands count bytes at WritePosition() to the consumers; count is at most
  // ContiguousRoom().
  void CommitWrite(DWORD count) {
    writeIndex.store(Advance(writeIndex.load(std::memory_order_relaxed), count), std::memory_order_release);
  }

  // Consumer side (rxLock held). The stored bytes from the read index on
  // without wrapping.
  DWORD ContiguousData() const {
    const DWORD read = readIndex.load(std::memory_order_relaxed);
    const DWORD write = writeIndex.load(std::memory_order_acquire);
    const DWORD used = Used(read, write);
    return used < size - read ? used : size - read;
  }
  const BYTE* ReadPosition() const { return storage + readIndex.load(std::memory_order_relaxed); }
  // Gives count bytes at ReadPosition() back to the producer; count is at
  // most ContiguousData().
  void CommitRead(DWORD count) {
    readIndex.store(Advance(readIndex.load(std::memory_order_relaxed), count), std::memory_order_release);
  }
  // Zeroes the stored bytes and gives them all back. Only those bytes are
  // the consumer's to clear: the free part may be receiving at this moment.
  void Discard();

  DWORD ReadIndex() const { return readIndex.load(std::memory_order_acquire); }
  DWORD WriteIndex() const { return writeIndex.load(std::memory_order_acquire); }

 private:
  DWORD Used(DWORD read, DWORD write) const { return write >= read ? write - read : size - read + write; }
  DWORD Advance(DWORD index, DWORD count) const {
    const DWORD advanced = index + count;
    return advanced < size ? advanced : advanced - size;
  }

  BYTE* storage = nullptr;  // set once by Attach
  DWORD size = 0;           // set once by Attach
  std::atomic<DWORD> readIndex{0};   // moved by consumers only
  std::atomic<DWORD> writeIndex{0};  // moved by the producer only
};

inline void RxRing::Discard() {
  const DWORD read = readIndex.load(std::memory_order_relaxed);
  const DWORD write = writeIndex.load(std::memory_order_acquire);
  if (write >= read) {
    std::memset(storage + read, 0, write - read);
  } else {
    std::memset(storage + read, 0, size - read);
    std::memset(storage, 0, write);
  }
  readIndex.store(write, std::memory_order_release);
}
