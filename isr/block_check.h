// The checks of a block offered with request 256, and what the handler keeps
// of an accepted block. The handler copies every size, offset and count once,
// at acceptance, and never reads them from the shared page again, so a block
// changed later cannot make it write outside the block; the queue indices,
// which move while the port lives, are checked at every use.
#pragma once

#include "platform/shared_isr_block.h"
#include "platform/uart16550_registers.h"
#include "platform/types.h"

namespace isr {

// Queues shorter than this leave no room for data beside the entries the
// handler keeps for reporting losses.
constexpr DWORD kMinQueueEntries = 8;
constexpr DWORD kMaxRegStride = 256;
constexpr DWORD kIoPortLimit = 0x10000;

struct AcceptedBlock {
  BYTE* base = nullptr;
  DWORD blockSize = 0;
  DWORD sysIntr = 0;
  bool intrDoneInIsr = false;
  bool registersAreIo = true;
  DWORD regBase = 0;
  DWORD regStride = 1;
  IsrQueue* rxQueue = nullptr;
  DWORD rxEntryCount = 0;
  IsrQueue* txQueue = nullptr;
  DWORD txEntryCount = 0;
  DWORD txHalfCount = 0;
  // The driver's bound on the receive queue (RxDepthLimitWord); null when
  // the receive queue's area has no spare word before the transmit queue.
  DWORD* rxDepthLimit = nullptr;
};

enum class BlockVerdict {
  kAccepted,
  kNoBlock,           // null input
  kTooSmall,          // shorter than kMinSharedIsrBlockBytes
  kSizeMismatch,      // blockSize is not the length given
  kAddressMismatch,   // blockAddress is not the block's own
  kBadSysIntr,        // 0 or all ones: answers that name no interrupt
  kBadAddressSpace,   // neither 0 nor 1
  kBadRegisters,      // base 0, stride 0 or too large, or registers beyond the address space
  kBadQueueOffset,    // misaligned, inside the header, or beyond the block
  kBadQueueCount,     // too few entries, or a halfCount that is not entryCount / 2
  kQueueOutOfBlock,   // a queue's entries reach past the block
  kQueuesOverlap,
  kBadQueueIndex,     // an index outside its ring
};

const char* BlockVerdictName(BlockVerdict verdict);

// Reads the header and queue headers of the block at input; on kAccepted
// fills *accepted.
BlockVerdict CheckSharedBlock(void* input, DWORD inputSize, AcceptedBlock* accepted);

}  // namespace isr
