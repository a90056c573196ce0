/*
 * Vets a shared block before the interrupt handler relies on it, and gathers the values the
 * handler keeps. Plain header fields are tested first, then each queue through CheckQueue, then
 * the two queues against each other. The first test that fails decides the verdict.
 */
#include "isr/block_check.h"

#include <cstdint>

namespace isr {
namespace {

// Half-open range of byte offsets from the block's start, held in 64 bits so that sums of DWORD
// values cannot wrap.
struct Area {
  std::uint64_t begin;
  std::uint64_t end;  // one past the last byte
};

// Areas that merely touch do not overlap: with [64, 128) and [128, 192), 128 < 128 is false.
bool Overlap(const Area& a, const Area& b) { return a.begin < b.end && b.begin < a.end; }

// Fills the three outputs only on acceptance. The offset test has to come first, because the queue
// header is read through that offset.
BlockVerdict CheckQueue(BYTE* base, DWORD blockSize, DWORD offset, DWORD entryBytes, Area* area, IsrQueue** queue,
                        DWORD* entryCount) {
  // Widened before adding: in 32 bits an offset of 0xFFFFFFFC would wrap to a small sum and pass.
  if (offset % 4 != 0 || offset < kSharedIsrHeaderBytes ||
      std::uint64_t{offset} + sizeof(IsrQueue) > blockSize) {
    return BlockVerdict::kBadQueueOffset;
  }
  IsrQueue* candidate = QueueAt(base, offset);
  // Read once, so the count that is tested is also the one handed back. An odd count rounds down:
  // 9 entries need a halfCount of 4.
  const DWORD count = candidate->entryCount;
  if (count < kMinQueueEntries || candidate->halfCount != count / 2) return BlockVerdict::kBadQueueCount;
  const std::uint64_t end = std::uint64_t{offset} + sizeof(IsrQueue) + std::uint64_t{count} * entryBytes;
  if (end > blockSize) return BlockVerdict::kQueueOutOfBlock;
  // Indices count entries, so the highest valid one is count - 1.
  if (LoadQueueIndex(&candidate->writeIndex) >= count || LoadQueueIndex(&candidate->readIndex) >= count) {
    return BlockVerdict::kBadQueueIndex;
  }
  *area = Area{offset, end};
  *queue = candidate;
  *entryCount = count;
  return BlockVerdict::kAccepted;
}

}  // namespace

const char* BlockVerdictName(BlockVerdict verdict) {
  switch (verdict) {
    case BlockVerdict::kAccepted: return "accepted";
    case BlockVerdict::kNoBlock: return "no block";
    case BlockVerdict::kTooSmall: return "too small";
    case BlockVerdict::kSizeMismatch: return "size mismatch";
    case BlockVerdict::kAddressMismatch: return "address mismatch";
    case BlockVerdict::kBadSysIntr: return "bad system interrupt";
    case BlockVerdict::kBadAddressSpace: return "bad address space";
    case BlockVerdict::kBadRegisters: return "bad registers";
    case BlockVerdict::kBadQueueOffset: return "bad queue offset";
    case BlockVerdict::kBadQueueCount: return "bad queue count";
    case BlockVerdict::kQueueOutOfBlock: return "queue out of block";
    case BlockVerdict::kQueuesOverlap: return "queues overlap";
    case BlockVerdict::kBadQueueIndex: return "bad queue index";
  }
  return "?";
}

// Builds the result in a local, leaving *accepted untouched on every refusal.
BlockVerdict CheckSharedBlock(void* input, DWORD inputSize, AcceptedBlock* accepted) {
  if (input == nullptr || accepted == nullptr) return BlockVerdict::kNoBlock;
  if (inputSize < kMinSharedIsrBlockBytes) return BlockVerdict::kTooSmall;
  BYTE* base = static_cast<BYTE*>(input);
  const SharedIsrBlock header = *BlockHeader(base);
  if (header.blockSize != inputSize) return BlockVerdict::kSizeMismatch;
  // Only the low 32 bits of the pointer are compared, as blockAddress is a DWORD.
  if (header.blockAddress != static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(input))) {
    return BlockVerdict::kAddressMismatch;
  }
  if (header.sysIntr == 0 || header.sysIntr == 0xFFFFFFFFu) return BlockVerdict::kBadSysIntr;
  if (header.addressSpace > 1) return BlockVerdict::kBadAddressSpace;

  // Address of the last register itself, not one past it, so in port space it may be at most
  // 0xFFFF.
  const std::uint64_t lastRegister =
      std::uint64_t{header.staticRegBase} + std::uint64_t{kUartRegisterCount - 1} * header.regStride;
  const std::uint64_t addressLimit = header.addressSpace == 1 ? kIoPortLimit : std::uint64_t{1} << 32;
  if (header.staticRegBase == 0 || header.regStride == 0 || header.regStride > kMaxRegStride ||
      lastRegister >= addressLimit) {
    return BlockVerdict::kBadRegisters;
  }

  Area rxArea{};
  Area txArea{};
  AcceptedBlock result;
  BlockVerdict verdict =
      CheckQueue(base, inputSize, header.rxQueueOffset, kRxEntryBytes, &rxArea, &result.rxQueue, &result.rxEntryCount);
  if (verdict != BlockVerdict::kAccepted) return verdict;
  verdict =
      CheckQueue(base, inputSize, header.txQueueOffset, kTxEntryBytes, &txArea, &result.txQueue, &result.txEntryCount);
  if (verdict != BlockVerdict::kAccepted) return verdict;
  if (Overlap(rxArea, txArea)) return BlockVerdict::kQueuesOverlap;

  result.base = base;
  result.blockSize = inputSize;
  result.sysIntr = header.sysIntr;
  result.intrDoneInIsr = header.intrDoneInIsr != 0;
  result.registersAreIo = header.addressSpace == 1;
  result.regBase = header.staticRegBase;
  result.regStride = header.regStride;
  result.txHalfCount = result.txQueue->halfCount;
  // The limit word lies in the gap before the transmit queue. If that queue comes first or the gap
  // is too small, rxDepthLimit stays null.
  if (header.rxQueueOffset < header.txQueueOffset &&
      rxArea.end + kQueueSpareBytes <= std::uint64_t{header.txQueueOffset}) {
    result.rxDepthLimit = RxDepthLimitWord(base, header.txQueueOffset);
  }
  *accepted = result;
  return BlockVerdict::kAccepted;
}

}  // namespace isr
