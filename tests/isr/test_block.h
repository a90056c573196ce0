// A page laid out as the driver lays out its shared block, for the handler's
// tests: UART registers at an I/O port base, queues as for any block size.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/shared_isr_block.h"
#include "platform/types.h"

namespace isr_test {

constexpr DWORD kPage = 4096;
constexpr DWORD kSysIntr = 17;
constexpr DWORD kComBase = 0x3F8;

// Owns the memory of one block and also plays the driver's end of both queues. Copying is deleted
// because two owners would free the same memory.
class TestBlock {
 public:
  // aligned_alloc wants a size that is a multiple of the alignment, so even a minimum-sized block
  // gets a whole page, while the header and queues are laid out for the size asked for.
  explicit TestBlock(DWORD size = kPage, DWORD intrDoneInIsr = 0)
      : size(size), memory(static_cast<BYTE*>(std::aligned_alloc(kPage, RoundUp(size)))) {
    std::memset(memory, 0, RoundUp(size));
    SharedIsrBlock* header = Header();
    // The header field is a DWORD, so on a 64-bit host only the low part of the pointer is kept.
    header->blockAddress = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(memory));
    header->sysIntr = kSysIntr;
    header->intrDoneInIsr = intrDoneInIsr;
    header->staticRegBase = kComBase;
    header->addressSpace = 1;
    header->waterMarkLevel = 8;
    header->regStride = 1;
    LayOutSharedIsrQueues(memory, size);
  }
  ~TestBlock() { std::free(memory); }
  TestBlock(const TestBlock&) = delete;
  TestBlock& operator=(const TestBlock&) = delete;

  void* Address() const { return memory; }
  DWORD Size() const { return size; }
  SharedIsrBlock* Header() const { return BlockHeader(memory); }
  // The offset is read from the header on every call, so a test that alters it also moves what
  // this returns.
  IsrQueue* Rx() const { return QueueAt(memory, Header()->rxQueueOffset); }
  IsrQueue* Tx() const { return QueueAt(memory, Header()->txQueueOffset); }

  DWORD RxUsed() const {
    return QueueUsed(LoadQueueIndex(&Rx()->writeIndex), LoadQueueIndex(&Rx()->readIndex), Rx()->entryCount);
  }
  DWORD TxUsed() const {
    return QueueUsed(LoadQueueIndex(&Tx()->writeIndex), LoadQueueIndex(&Tx()->readIndex), Tx()->entryCount);
  }

  // The driver's side of the queues.
  bool PopRx(BYTE* iir, BYTE* data) {
    IsrQueue* q = Rx();
    const DWORD read = LoadQueueIndex(&q->readIndex);
    if (QueueUsed(LoadQueueIndex(&q->writeIndex), read, q->entryCount) == 0) return false;
    *iir = QueueEntries(q)[read * 2];
    *data = QueueEntries(q)[read * 2 + 1];
    // Stored last: advancing the read index gives the slot back to the handler, so both bytes must
    // have been copied out by then.
    StoreQueueIndex(&q->readIndex, QueueAdvance(read, q->entryCount));
    return true;
  }
  bool PushTx(BYTE byte) {
    IsrQueue* q = Tx();
    const DWORD write = LoadQueueIndex(&q->writeIndex);
    // Refuses while two or fewer entries are free, so the ring is never filled completely.
    if (QueueFree(write, LoadQueueIndex(&q->readIndex), q->entryCount) <= 2) return false;
    QueueEntries(q)[write] = byte;
    StoreQueueIndex(&q->writeIndex, QueueAdvance(write, q->entryCount));
    return true;
  }

 private:
  // For example 1 and 4096 both give 4096, and 4097 gives 8192.
  static std::size_t RoundUp(DWORD n) { return (n + kPage - 1) / kPage * kPage; }
  const DWORD size;
  BYTE* const memory;
};

}  // namespace isr_test
