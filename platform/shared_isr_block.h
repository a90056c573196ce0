// The page SharedIsrUart16550 shares with its installable interrupt handler:
// a 44-byte header that describes the UART, then the receive queue (handler
// to driver, 2-byte entries) and the transmit queue (driver to handler,
// 1-byte entries). Every field is a little-endian 32-bit word at a fixed
// offset. The driver and the handler share this header and nothing else, so
// it includes only platform/ and the standard library.
//
// Each queue is a single-producer, single-consumer ring shared with code that
// runs at interrupt time on another thread, without a lock: each side writes
// only its own index, stores an entry before it publishes the index past it
// (release), and reads the other side's index with acquire. A queue is empty
// when the indices are equal, so the producer never fills the last free
// entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the shared block's words are little-endian; this build would need to swap them"
#endif

struct SharedIsrBlock {
  DWORD blockAddress;    // the block's own address as the driver sees it (its low 32 bits)
  DWORD blockSize;       // bytes, the whole block
  DWORD sysIntr;         // the system interrupt whose event the handler has signalled
  DWORD intrDoneInIsr;   // nonzero: the handler acknowledges the interrupt itself
  DWORD staticRegBase;   // UART register base usable at interrupt time
  DWORD addressSpace;    // 1: the registers are I/O ports, 0: memory
  DWORD waterMarkLevel;  // receive FIFO trigger level in bytes: 4, 8 or 14
  DWORD regStride;       // bytes between two UART registers
  // Nonzero: the handler found the receive queue full and turned the chip's
  // received-data interrupt off, leaving the characters in its FIFO. The
  // driver clears it and turns the interrupt on again as it drains the
  // queue, with the system interrupt masked. 0 when the block is handed over.
  DWORD receiveHeld;
  DWORD rxQueueOffset;   // kRxQueueOffset
  DWORD txQueueOffset;   // kRxQueueOffset + RxQueueBytes(blockSize)
};
static_assert(sizeof(SharedIsrBlock) == 44, "shared block header is 44 bytes");
static_assert(offsetof(SharedIsrBlock, sysIntr) == 8, "shared block layout");
static_assert(offsetof(SharedIsrBlock, staticRegBase) == 16, "shared block layout");
static_assert(offsetof(SharedIsrBlock, regStride) == 28, "shared block layout");
static_assert(offsetof(SharedIsrBlock, rxQueueOffset) == 36, "shared block layout");
static_assert(offsetof(SharedIsrBlock, txQueueOffset) == 40, "shared block layout");

// The header of a queue; its entries follow it directly.
struct IsrQueue {
  DWORD entryCount;
  DWORD halfCount;   // entryCount / 2; for the handler, never read by the driver
  DWORD writeIndex;  // the producer's next entry
  DWORD readIndex;   // the consumer's next entry
};
static_assert(sizeof(IsrQueue) == 16, "queue header is 16 bytes");
static_assert(offsetof(IsrQueue, writeIndex) == 8, "queue layout");
static_assert(offsetof(IsrQueue, readIndex) == 12, "queue layout");

constexpr DWORD kSharedIsrHeaderBytes = sizeof(SharedIsrBlock);
constexpr DWORD kRxQueueOffset = kSharedIsrHeaderBytes;
constexpr DWORD kRxEntryBytes = 2;  // byte 0: the IIR read; byte 1: character, LSR or MSR
constexpr DWORD kTxEntryBytes = 1;
// The last bytes of each queue's area that no entry uses.
constexpr DWORD kQueueSpareBytes = 4;
// Below this the queue formulas leave no room for a single entry; the
// platform's page is far larger.
constexpr DWORD kMinSharedIsrBlockBytes = 256;

// Requests the driver sends to the handler.
constexpr DWORD kIsrRequestAcceptBlock = 256;  // input: the block, length blockSize
constexpr DWORD kIsrRequestAbandonBlock = 257;  // input: a copy of the 44-byte header

// Q: about two thirds of the space after the header go to the receive queue,
// whose entries are twice as large, a multiple of 4 bytes.
constexpr DWORD RxQueueBytes(DWORD blockSize) {
  return ((2 * blockSize - 2 * kSharedIsrHeaderBytes) / 3) & ~DWORD{3};
}
constexpr DWORD TxQueueOffset(DWORD blockSize) { return kRxQueueOffset + RxQueueBytes(blockSize); }
constexpr DWORD RxEntryCount(DWORD blockSize) {
  return (RxQueueBytes(blockSize) - sizeof(IsrQueue) - kQueueSpareBytes) / kRxEntryBytes;
}
constexpr DWORD TxEntryCount(DWORD blockSize) {
  return blockSize - TxQueueOffset(blockSize) - sizeof(IsrQueue) - kQueueSpareBytes;
}
static_assert(RxQueueBytes(4096) == 2700 && TxQueueOffset(4096) == 2744, "queue split of a page");
static_assert(RxEntryCount(4096) == 1340 && TxEntryCount(4096) == 1332, "queue sizes of a page");

// The last word of the receive queue's area, which no entry uses, when the
// transmit queue follows it: the most entries the driver wants waiting in the
// receive queue, 0 for as many as fit. The driver writes it; the handler
// holds the receiver rather than queue a character beyond it, as it does for
// a full queue. Under receive flow control the driver's ring decides when
// the far end is stopped, and entries still here when it does must fit in
// the margin the ring keeps (its XoffLim) with what the far end sends after.
constexpr DWORD RxDepthLimitOffset(DWORD txQueueOffset) { return txQueueOffset - kQueueSpareBytes; }
inline DWORD* RxDepthLimitWord(void* block, DWORD txQueueOffset) {
  return reinterpret_cast<DWORD*>(static_cast<BYTE*>(block) + RxDepthLimitOffset(txQueueOffset));
}

constexpr DWORD QueueUsed(DWORD writeIndex, DWORD readIndex, DWORD entryCount) {
  return writeIndex >= readIndex ? writeIndex - readIndex : writeIndex - readIndex + entryCount;
}
// An empty queue has entryCount free; the producer may use all but the last.
constexpr DWORD QueueFree(DWORD writeIndex, DWORD readIndex, DWORD entryCount) {
  return writeIndex < readIndex ? readIndex - writeIndex : readIndex - writeIndex + entryCount;
}
constexpr DWORD QueueAdvance(DWORD index, DWORD entryCount) { return index + 1 < entryCount ? index + 1 : 0; }

// The other side's index: acquire, so its entries are visible.
inline DWORD LoadQueueIndex(const DWORD* index) { return __atomic_load_n(index, __ATOMIC_ACQUIRE); }
// Publishes an index after the entries it covers were stored (or read).
inline void StoreQueueIndex(DWORD* index, DWORD value) { __atomic_store_n(index, value, __ATOMIC_RELEASE); }

inline SharedIsrBlock* BlockHeader(void* block) { return static_cast<SharedIsrBlock*>(block); }
inline IsrQueue* QueueAt(void* block, DWORD offset) {
  return reinterpret_cast<IsrQueue*>(static_cast<BYTE*>(block) + offset);
}
inline BYTE* QueueEntries(IsrQueue* queue) { return reinterpret_cast<BYTE*>(queue) + sizeof(IsrQueue); }

inline void InitialiseQueue(IsrQueue* queue, DWORD entryCount) {
  queue->entryCount = entryCount;
  queue->halfCount = entryCount / 2;
  queue->writeIndex = 0;
  queue->readIndex = 0;
}

// Writes the queue offsets and both queue headers of a block of blockSize
// bytes (at least kMinSharedIsrBlockBytes); the caller fills the rest of the
// header.
inline void LayOutSharedIsrQueues(void* block, DWORD blockSize) {
  SharedIsrBlock* header = BlockHeader(block);
  header->blockSize = blockSize;
  header->rxQueueOffset = kRxQueueOffset;
  header->txQueueOffset = TxQueueOffset(blockSize);
  InitialiseQueue(QueueAt(block, header->rxQueueOffset), RxEntryCount(blockSize));
  InitialiseQueue(QueueAt(block, header->txQueueOffset), TxEntryCount(blockSize));
  *RxDepthLimitWord(block, header->txQueueOffset) = 0;
}
