#include "isr/uart_isr_service.h"

#include <cstdint>

#include "platform/devkit.h"
#include "platform/interrupt_handler.h"
#include "platform/kernel.h"

namespace isr {

BOOL UartIsrService::Accept(void* input, DWORD inputSize) {
  if (state.load(std::memory_order_acquire) != State::kIdle) {
    lastVerdict = BlockVerdict::kNoBlock;
    return FALSE;
  }
  AcceptedBlock candidate;
  lastVerdict = CheckSharedBlock(input, inputSize, &candidate);
  if (lastVerdict != BlockVerdict::kAccepted) return FALSE;
  block = candidate;
  state.store(State::kActive, std::memory_order_release);
  return TRUE;
}

BOOL UartIsrService::Abandon(const void* input, DWORD inputSize) {
  if (input == nullptr || inputSize < kSharedIsrHeaderBytes) return FALSE;
  const SharedIsrBlock header = *static_cast<const SharedIsrBlock*>(input);
  State current = state.load(std::memory_order_acquire);
  if (current == State::kActive &&
      (header.blockAddress != static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(block.base)) ||
       header.blockSize != block.blockSize)) {
    return FALSE;  // names another block than the one held
  }
  state.store(State::kAbandoned, std::memory_order_release);
  return TRUE;
}

BYTE UartIsrService::ReadRegister(unsigned index) const {
  const std::uintptr_t address = std::uintptr_t{block.regBase} + std::uintptr_t{index} * block.regStride;
  if (block.registersAreIo) return devkit::ReadPortByte(address);
  return devkit::ReadRegisterByte(reinterpret_cast<volatile BYTE*>(address));
}

void UartIsrService::WriteRegister(unsigned index, BYTE value) const {
  const std::uintptr_t address = std::uintptr_t{block.regBase} + std::uintptr_t{index} * block.regStride;
  if (block.registersAreIo) {
    devkit::WritePortByte(address, value);
  } else {
    devkit::WriteRegisterByte(reinterpret_cast<volatile BYTE*>(address), value);
  }
}

bool UartIsrService::LoadRxIndices() {
  // The driver may have emptied the queue (moving writeIndex) while the
  // interrupt was masked: both indices are taken afresh for every service.
  rxWrite = LoadQueueIndex(&block.rxQueue->writeIndex);
  rxRead = LoadQueueIndex(&block.rxQueue->readIndex);
  return rxWrite < block.rxEntryCount && rxRead < block.rxEntryCount;
}

bool UartIsrService::PushRx(BYTE iirValue, BYTE data, bool reserved) {
  if (!rxUsable) return false;
  const DWORD count = block.rxEntryCount;
  rxRead = LoadQueueIndex(&block.rxQueue->readIndex);
  if (rxRead >= count) {
    rxUsable = false;  // a corrupt index: write nothing more this time
    return false;
  }
  const DWORD limit = count - 1 - (reserved ? 0 : kReservedEntries);
  if (QueueUsed(rxWrite, rxRead, count) >= limit) return false;
  BYTE* entry = QueueEntries(block.rxQueue) + std::uintptr_t{rxWrite} * kRxEntryBytes;
  entry[0] = iirValue;
  entry[1] = data;
  rxWrite = QueueAdvance(rxWrite, count);
  StoreQueueIndex(&block.rxQueue->writeIndex, rxWrite);
  ++added;
  ++pushed;
  return true;
}

bool UartIsrService::Outstanding(Kind kind) const {
  if (!reported[kind]) return false;
  const DWORD count = block.rxEntryCount;
  const DWORD read = LoadQueueIndex(&block.rxQueue->readIndex);
  if (read >= count) return true;
  // The entries still queued are the last `used` ones pushed, whatever the
  // ring wrapped meanwhile (and none after the driver emptied the queue).
  return reportedAt[kind] + QueueUsed(rxWrite, read, count) >= pushed;
}

bool UartIsrService::PushReport(Kind kind, BYTE iirValue, BYTE data) {
  // Into the reserved entries only while no report of its kind is queued: so
  // each kind finds one of them free whenever it needs it.
  if (!PushRx(iirValue, data, false) && (Outstanding(kind) || !PushRx(iirValue, data, true))) return false;
  reported[kind] = true;
  reportedAt[kind] = pushed - 1;
  return true;
}

bool UartIsrService::FlushPending() {
  if (pending.line) {
    // Losses while a report of the same errors is still queued are the same
    // episode: that report covers them.
    const bool covered = Outstanding(kLineKind) && (pending.lsrBits & ~queuedLineBits) == 0;
    if (!covered) {
      if (!PushReport(kLineKind, fifoBits | Iir::kIdLineStatus, pending.lsrBits)) return false;
      queuedLineBits = pending.lsrBits;
    }
    pending.line = false;
    pending.lsrBits = 0;
  }
  if (pending.modem) {
    if (!PushReport(kModemKind, fifoBits | Iir::kIdModemStatus, static_cast<BYTE>(pending.msrDeltas | pending.msrState))) {
      return false;
    }
    pending.modem = false;
    pending.msrDeltas = 0;
  }
  if (pending.thr) {
    // A THR-empty entry still queued brings the driver's transmit path anyway.
    if (!Outstanding(kThrKind) && !PushReport(kThrKind, fifoBits | Iir::kIdThrEmpty, 0)) return false;
    pending.thr = false;
  }
  return true;
}

void UartIsrService::QueueCharacter(BYTE iirValue, BYTE character) {
  if (FlushPending() && PushRx(iirValue, character, false)) return;
  pending.line = true;
  pending.lsrBits |= Lsr::kOverrun;
  FlushPending();
}

void UartIsrService::QueueLineStatus(BYTE iirValue, BYTE lsrValue) {
  if (FlushPending() && PushRx(iirValue, lsrValue, false)) return;
  if ((lsrValue & Lsr::kErrorMask) == 0) return;
  pending.line = true;
  pending.lsrBits |= lsrValue & Lsr::kErrorMask;
  FlushPending();
}

void UartIsrService::QueueModemStatus(BYTE iirValue, BYTE msrValue) {
  if (FlushPending() && PushRx(iirValue, msrValue, false)) return;
  pending.modem = true;
  pending.msrDeltas |= msrValue & Msr::kDeltaMask;
  pending.msrState = msrValue & Msr::kStateMask;
  FlushPending();
}

void UartIsrService::QueueThrEmpty(BYTE iirValue) {
  if (Outstanding(kThrKind)) return;
  if (FlushPending() && PushRx(iirValue, 0, false)) {
    reported[kThrKind] = true;
    reportedAt[kThrKind] = pushed - 1;
    return;
  }
  pending.thr = true;
  FlushPending();
}

bool UartIsrService::QueueFullForCharacter() {
  // A corrupt index: the character is read, and its loss reported, as ever.
  if (!rxUsable) return false;
  FlushPending();
  const DWORD count = block.rxEntryCount;
  const DWORD read = LoadQueueIndex(&block.rxQueue->readIndex);
  if (read >= count) return false;
  const DWORD used = QueueUsed(rxWrite, read, count);
  return used >= count - 1 - kReservedEntries || (rxDepthLimit != 0 && used >= rxDepthLimit);
}

void UartIsrService::HoldReceive() {
  WriteRegister(Ier::kOffset, static_cast<BYTE>(ReadRegister(Ier::kOffset) & ~Ier::kReceivedData));
  StoreQueueIndex(&BlockHeader(block.base)->receiveHeld, 1);
  heldReceive = true;
}

void UartIsrService::DrainReceiveFifo(BYTE iirValue) {
  const BYTE lineIir = static_cast<BYTE>((iirValue & Iir::kFifosEnabled) | Iir::kIdLineStatus);
  for (unsigned n = 0; n < kMaxCharactersPerPass; ++n) {
    const BYTE lsrValue = ReadRegister(Lsr::kOffset);
    // Reading LSR cleared these errors: they belong to the character now at
    // the head of the FIFO and go ahead of it.
    if ((lsrValue & Lsr::kErrorMask) != 0) QueueLineStatus(lineIir, lsrValue);
    if ((lsrValue & Lsr::kDataReady) == 0) return;
    if (QueueFullForCharacter()) {
      HoldReceive();
      return;
    }
    QueueCharacter(iirValue, ReadRegister(Rbr::kOffset));
  }
}

void UartIsrService::Transmit(BYTE iirValue) {
  IsrQueue* queue = block.txQueue;
  const DWORD count = block.txEntryCount;
  const DWORD write = LoadQueueIndex(&queue->writeIndex);
  DWORD read = LoadQueueIndex(&queue->readIndex);
  if (write >= count || read >= count) return;
  const DWORD usedBefore = QueueUsed(write, read, count);
  const DWORD room = (iirValue & Iir::kFifosEnabled) == Iir::kFifosEnabled ? kUartFifoDepth : 1;
  const DWORD moved = usedBefore < room ? usedBefore : room;
  const BYTE* entries = QueueEntries(queue);
  for (DWORD i = 0; i < moved; ++i) {
    WriteRegister(Thr::kOffset, entries[read]);
    read = QueueAdvance(read, count);
  }
  if (moved > 0) StoreQueueIndex(&queue->readIndex, read);
  const DWORD usedAfter = usedBefore - moved;
  if (usedAfter == 0 || (usedBefore > block.txHalfCount && usedAfter <= block.txHalfCount)) {
    QueueThrEmpty(static_cast<BYTE>((iirValue & Iir::kFifosEnabled) | Iir::kIdThrEmpty));
  }
}

DWORD UartIsrService::Service() {
  if (state.load(std::memory_order_acquire) != State::kActive) return kernel::kSysIntrChain;
  BYTE iirValue = ReadRegister(Iir::kOffset);
  if ((iirValue & Iir::kNoInterruptPending) != 0) {
    // Another device on the line, or a level that had not yet fallen after
    // the last service. When the chain ends at the IRQ's own system
    // interrupt, the driver that leaves acknowledging to us would never end
    // that service: acknowledge it here too.
    if (block.intrDoneInIsr) kernel::AcknowledgeInterrupt(block.sysIntr);
    return kernel::kSysIntrChain;
  }

  added = 0;
  heldReceive = false;
  rxUsable = LoadRxIndices();
  rxDepthLimit = block.rxDepthLimit != nullptr ? LoadQueueIndex(block.rxDepthLimit) : 0;
  fifoBits = iirValue & Iir::kFifosEnabled;
  FlushPending();
  for (unsigned pass = 0; pass < kMaxPasses; ++pass) {
    if (pass > 0) {
      iirValue = ReadRegister(Iir::kOffset);
      if ((iirValue & Iir::kNoInterruptPending) != 0) break;
    }
    fifoBits = iirValue & Iir::kFifosEnabled;
    const BYTE id = iirValue & Iir::kIdMask;
    if (id == Iir::kIdLineStatus) {
      QueueLineStatus(iirValue, ReadRegister(Lsr::kOffset));
    } else if (id == Iir::kIdReceivedData || id == Iir::kIdCharacterTimeout || id == Iir::kIdReceivedDataAlias) {
      DrainReceiveFifo(iirValue);
    } else if (id == Iir::kIdThrEmpty) {
      Transmit(iirValue);
    } else if (id == Iir::kIdModemStatus) {
      QueueModemStatus(iirValue, ReadRegister(Msr::kOffset));
    } else {
      break;  // not an identification the part defines: nothing to clear it with
    }
  }
  FlushPending();

  // A hold is news too: the driver's thread must wake to end it, even when
  // it had already emptied the queue.
  if (added == 0 && !heldReceive) return kernel::kSysIntrNop;
  if (block.intrDoneInIsr) kernel::AcknowledgeInterrupt(block.sysIntr);
  return block.sysIntr;
}

}  // namespace isr
