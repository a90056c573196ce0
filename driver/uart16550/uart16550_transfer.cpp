#include "driver/core/hw_function_table.h"
#include "driver/device/scoped_lock.h"
#include "driver/uart16550/uart16550.h"
#include "platform/comm_records.h"
#include "platform/kernel.h"

namespace {

constexpr DWORD kIirToInterruptBits[16] = {
    IrqModem,  // 0x0 modem status
    0,
    IrqTx,  // 0x2 THR empty
    0,
    IrqRx,  // 0x4 received data available
    0,
    IrqLine,  // 0x6 receiver line status
    0,
    0,  // 0x8 and 0xA: not defined by the part
    0,
    0,
    0,
    IrqRx,  // 0xC character time-out
    0,
    IrqRx,  // 0xE treated as received data
    0,
};

// A bound on characters dropped by FilterReceivedByte in one DrainReceiver,
// since those cost no room: a chip that never clears data ready (a window
// reading 0xFF) then ends the call instead of holding the thread forever.
constexpr DWORD kMaxDroppedPerDrain = 4096;

}  // namespace

DWORD InterruptBitsFromIir(BYTE iir) { return kIirToInterruptBits[iir & Iir::kIdMask]; }

DWORD Uart16550::RunLoop() {
  while (intrEvent != nullptr) {
    if (interruptThread.StopRequested()) break;
    if (kernel::WaitForObject(intrEvent, InterruptWaitMs()) == WAIT_OBJECT_0) {
      // One wake-up serves every pending source; a chip that keeps one
      // pending keeps the thread here until a stop is requested.
      while (!interruptThread.StopRequested()) {
        const BYTE iir = regs->LoadIir();
        if ((iir & Iir::kNoInterruptPending) != 0) break;
        PostInterrupts(InterruptBitsFromIir(iir));
      }
      if (sysIntr != -1) kernel::AcknowledgeInterrupt(static_cast<DWORD>(sysIntr));
    }
    LowerRtsOnceSent();
  }
  return 1;
}

DWORD Uart16550::InterruptWaitMs() const { return rtsDropDue.load() != 0 ? kRtsDropStepMs : INFINITE; }

void Uart16550::LowerRtsOnceSent() {
  if (rtsDropDue.load() == 0) return;
  ScopedLock hold(&deviceLock);
  if (rtsDropDue.load() == 0) return;
  const bool sent = (ReadLineStatus() & Lsr::kTransmitterEmpty) != 0;
  if (!sent && kernel::GetTickCount() - rtsDropSince < kTransmitterDrainMs) return;
  rtsDropDue.store(0);
  regs->StoreMcr(static_cast<BYTE>(regs->LoadMcr() & ~Mcr::kRts));
}

BOOL Uart16550::PostInterrupts(DWORD bits) {
  // A thread of its own per place: the platform's threads may share a host
  // thread, so the place is kept by thread id.
  const DWORD self = kernel::GetCurrentThreadId();
  std::atomic<DWORD>* place = nullptr;
  for (std::atomic<DWORD>& candidate : dispatchingThreads) {
    DWORD free = 0;
    if (candidate.compare_exchange_strong(free, self)) {
      place = &candidate;
      break;
    }
  }
  const BOOL result = PortDevice::PostInterrupts(bits);
  if (place != nullptr) place->store(0);
  return result;
}

BOOL Uart16550::IsDispatchingHere() const {
  const DWORD self = kernel::GetCurrentThreadId();
  for (const std::atomic<DWORD>& candidate : dispatchingThreads) {
    if (candidate.load() == self) return TRUE;
  }
  return FALSE;
}

BOOL Uart16550::ArmInterrupts(BOOL enable) {
  // The base takes intrLock; taken before deviceLock, in the lock order.
  PortDevice::ArmInterrupts(enable);
  ScopedLock hold(&deviceLock);
  regs->StoreIer(enable ? (Ier::kReceivedData | Ier::kLineStatus | Ier::kModemStatus) : Ier::kModemStatus);
  return TRUE;
}

BYTE Uart16550::ReadLineStatus() {
  BYTE lsr = 0;
  {
    ScopedLock hold(&deviceLock);
    lsr = regs->LoadLsr();
    // Reading LSR clears the parity flag of the character at the head of the
    // receive FIFO; kept for the read of that character, wherever LSR was read.
    if ((lsr & (Lsr::kDataReady | Lsr::kParityError)) == (Lsr::kDataReady | Lsr::kParityError)) {
      headParityError = true;
    }
  }
  // LSR's error bits are the CE_ bits: overrun, parity, framing, break.
  const DWORD errors = lsr & Lsr::kErrorMask;
  if (errors != 0) NotifyLineError(errors);
  if ((lsr & Lsr::kBreak) != 0) ReportEvents(EV_BREAK, 0);
  return lsr;
}

BYTE Uart16550::HandleLineStatus() { return ReadLineStatus(); }

DWORD Uart16550::DrainReceiver(BYTE* buffer, DWORD* count) {
  if (buffer == nullptr || count == nullptr) return 0;
  DWORD room = *count;
  DWORD stored = 0;
  DWORD dropped = 0;
  rxCancelled.store(0);
  {
    ScopedLock hold(&deviceLock);
    while (room > 0 && dropped < kMaxDroppedPerDrain) {
      if (rxCancelled.load() != 0) break;
      const BYTE lsr = ReadLineStatus();
      if ((lsr & Lsr::kDataReady) == 0) break;
      BYTE character = regs->LoadRbr();
      const BOOL parityError = headParityError ? TRUE : FALSE;
      headParityError = false;
      if (FilterReceivedByte(&character, parityError)) {
        buffer[stored++] = character;
        --room;
      } else {
        ++dropped;
      }
    }
    // A purge meanwhile: what was copied stays in the buffer, unreported.
    if (rxCancelled.load() != 0) stored = 0;
  }
  *count = stored;
  return 0;
}

void Uart16550::FlushReceiver() {
  rxCancelled.store(1);  // before the lock: a DrainReceiver holding it sees the flag
  ScopedLock hold(&deviceLock);
  regs->StoreFcr(static_cast<BYTE>(FcrWithoutResets() | Fcr::kRxFifoReset));
  headParityError = false;
}

BYTE Uart16550::FcrWithoutResets() const {
  return static_cast<BYTE>(regs->LoadFcrShadow() & ~(Fcr::kRxFifoReset | Fcr::kTxFifoReset));
}

BOOL Uart16550::ArmReceive(BOOL init) {
  ScopedLock hold(&deviceLock);
  if (init) {
    const BYTE trigger = static_cast<BYTE>(TriggerBits() & (Fcr::kTriggerMask | Fcr::kFifoEnable |
                                                                Fcr::kRxFifoReset));
    const BYTE kept = static_cast<BYTE>(FcrWithoutResets() & Fcr::kMiddleBits);
    regs->StoreFcr(static_cast<BYTE>(trigger | kept | Fcr::kFifoEnable | Fcr::kRxFifoReset));
    headParityError = false;
    regs->StoreIer(static_cast<BYTE>(regs->LoadIer() | Ier::kReceivedData));
    regs->LoadLsr();  // clears a pending line status, unreported
  } else {
    regs->StoreIer(static_cast<BYTE>(regs->LoadIer() & ~Ier::kReceivedData));
  }
  return TRUE;
}

BOOL Uart16550::ArmTransmit(BOOL init) {
  ScopedLock hold(&deviceLock);
  if (init) {
    regs->StoreFcr(static_cast<BYTE>(FcrWithoutResets() | Fcr::kFifoEnable | Fcr::kTxFifoReset));
    txFifoEnabled = true;
  } else {
    AwaitTransmitterEmpty(kTransmitterDrainMs);  // a time-out leaves the rest to drain by itself
  }
  return TRUE;
}

void Uart16550::FlushTransmitter() {
  ScopedLock hold(&deviceLock);
  regs->StoreFcr(static_cast<BYTE>(FcrWithoutResets() | Fcr::kFifoEnable | Fcr::kTxFifoReset));
}

BOOL Uart16550::SetTxEmptyInterrupt(BOOL enable) {
  ScopedLock hold(&deviceLock);
  const BYTE ier = regs->LoadIer();
  regs->StoreIer(static_cast<BYTE>(enable ? (ier | Ier::kThrEmpty) : (ier & ~Ier::kThrEmpty)));
  return TRUE;
}

BOOL Uart16550::AwaitTransmitterEmpty(DWORD milliseconds) {
  const DWORD start = kernel::GetTickCount();
  for (;;) {
    if (kernel::GetTickCount() - start >= milliseconds) return FALSE;
    if ((regs->LoadLsr() & Lsr::kTransmitterEmpty) != 0) return TRUE;
    kernel::Sleep(1);
  }
}

DWORD Uart16550::TxFifoRoom() {
  if ((ReadLineStatus() & Lsr::kThrEmpty) == 0) return 0;
  return txFifoEnabled ? kTxFifoDepth : 1;
}

DWORD Uart16550::WriteDeferredByte(DWORD room) {
  if (!deferredPending || room == 0) return room;
  regs->StoreThr(deferredByte);
  deferredPending = false;
  ++deferredWritten;
  // Set, not pulsed: the SendByteNow whose byte this was may not be waiting
  // yet. A waiter woken by a stale signal only looks again.
  kernel::SetEvent(txSpaceEvent);
  return room - 1;
}

void Uart16550::FillTransmitter(const BYTE* buffer, DWORD* count) {
  if (count == nullptr) return;
  ScopedLock hold(&deviceLock);
  txFlowBlocked.store(0);

  if (*count == 0) {
    if (deferredPending) WriteDeferredByte(TxFifoRoom());
    if (deferredPending) {
      SetTxEmptyInterrupt(TRUE);  // the deferred byte still waits for THR
      return;
    }
    if (buffer != nullptr) {
      // One more transmit service asked for: with the interrupt already on,
      // setting it again would not bring one; turning it off and on does,
      // once THR is empty.
      SetTxEmptyInterrupt(FALSE);
      SetTxEmptyInterrupt(TRUE);
      return;
    }
    SetTxEmptyInterrupt(FALSE);
    return;
  }

  kernel::PulseEvent(txSpaceEvent);
  const DWORD remaining = *count;
  *count = 0;

  if ((dcb.fOutxCtsFlow && CtsIsLow()) || (dcb.fOutxDsrFlow && DsrIsLow())) {
    // Held by output flow control; the MSR read that sees the line back
    // restarts the transfer (ReadModemLines).
    // A deferred flow-control character is not held by it.
    if (deferredPending) WriteDeferredByte(TxFifoRoom());
    SetTxEmptyInterrupt(deferredPending ? TRUE : FALSE);
    txFlowBlocked.store(1);
    return;
  }

  const DWORD room = WriteDeferredByte(TxFifoRoom());
  const DWORD wanted = room < remaining ? room : remaining;
  DWORD written = 0;
  BYTE chunk[kTxFifoDepth];
  if (wanted > 0 && kernel::GuardedRead(chunk, buffer, wanted)) {
    for (; written < wanted; ++written) regs->StoreThr(chunk[written]);
  } else {
    // A fault in the caller's bytes: write those before it, and count the
    // rest as taken so that the core finishes the write instead of offering
    // the bad bytes again.
    for (; written < wanted; ++written) {
      BYTE character = 0;
      if (!kernel::GuardedRead(&character, buffer + written, 1)) break;
      regs->StoreThr(character);
    }
    if (written < wanted) written = remaining;
  }
  *count = written;
  SetTxEmptyInterrupt(TRUE);
}

BOOL Uart16550::SendByteNow(BYTE byte) {
  // A byte THR cannot take now goes to the one deferred place: the next
  // THR-empty service writes it ahead of the core's data. Inside a dispatch
  // (the core's XOFF) that is all: nothing would write it but this very
  // thread, and waiting here would stop the receiver; with the place taken
  // the byte is refused at once. Any other thread waits for its byte to be
  // written, looking at THR itself every kSendByteStepMs (waiting for room
  // instead would lose the race to FillTransmitter for as long as a write
  // keeps the FIFO full). At kSendByteBoundMs a byte still deferred is left
  // to its THR-empty service; one that never found the place is refused.
  const BOOL dispatching = IsDispatchingHere();
  const DWORD start = kernel::GetTickCount();
  BOOL deferred = FALSE;
  DWORD ticket = 0;
  for (;;) {
    {
      ScopedLock hold(&deviceLock);
      const DWORD room = WriteDeferredByte(TxFifoRoom());  // an earlier deferred byte goes first
      if (deferred) {
        if (static_cast<LONG>(deferredWritten - ticket) >= 0) return TRUE;
      } else if (room > 0) {
        regs->StoreThr(byte);
        return TRUE;
      } else {
        SetTxEmptyInterrupt(TRUE);
        if (!deferredPending) {
          deferredByte = byte;
          deferredPending = true;
          ticket = deferredWritten + 1;
          if (dispatching) return TRUE;
          deferred = TRUE;
        } else if (dispatching) {
          return FALSE;
        }
      }
    }
    if (kernel::GetTickCount() - start >= kSendByteBoundMs) return deferred;
    kernel::WaitForObject(txSpaceEvent, kSendByteStepMs);
  }
}

BOOL Uart16550::ArmModem(BOOL init) {
  ScopedLock hold(&deviceLock);
  if (init) {
    regs->StoreMcr(Mcr::kOut2);
    regs->StoreIer(static_cast<BYTE>(regs->LoadIer() | Ier::kModemStatus));
    regs->LoadMsr();  // clears the change bits
  } else {
    regs->StoreMcr(0);
    regs->StoreIer(static_cast<BYTE>(regs->LoadIer() & ~Ier::kModemStatus));
  }
  return TRUE;
}

BOOL Uart16550::ArmLineStatus(BOOL init) {
  ScopedLock hold(&deviceLock);
  if (init) {
    regs->StoreIer(static_cast<BYTE>(regs->LoadIer() | Ier::kLineStatus));
    regs->StoreLcr(Lcr::kWordLength8);
  } else {
    regs->StoreIer(static_cast<BYTE>(regs->LoadIer() & ~Ier::kLineStatus));
  }
  return TRUE;
}

DWORD Uart16550::ReadModemLines() {
  BYTE msr = 0;
  bool restart = false;
  {
    ScopedLock hold(&deviceLock);
    msr = regs->LoadMsr();
    // This read may have taken the change bits, and with them the modem
    // interrupt, of the line that ends a hold: the reader that sees the hold
    // end restarts the transfer, once (the hold is cleared here).
    restart = txFlowBlocked.load() != 0 && !OutputHeldBy(msr);
    if (restart) txFlowBlocked.store(0);
  }
  DWORD events = 0;
  if ((msr & Msr::kDeltaCts) != 0) events |= EV_CTS;
  if ((msr & Msr::kDeltaDsr) != 0) events |= EV_DSR;
  if ((msr & Msr::kTrailingEdgeRing) != 0) events |= EV_RING;
  if ((msr & Msr::kDeltaDcd) != 0) events |= EV_RLSD;
  // MSR's state bits are the MS_ bits.
  const DWORD status = msr & Msr::kStateMask;
  if (events != 0) ReportEvents(events, status);
  if (restart) RestartHeldTransfer();
  return status;
}

bool Uart16550::OutputHeldBy(BYTE msr) const {
  return (dcb.fOutxCtsFlow && (msr & Msr::kCts) == 0) || (dcb.fOutxDsrFlow && (msr & Msr::kDsr) == 0);
}

void Uart16550::RestartHeldTransfer() {
  if (IsDispatchingHere()) {
    // The dispatch running on this thread finds the transmit work pending and
    // calls ContinueTransmit.
    ScopedLock hold(&intrLock);
    pendingIntr |= IrqTx;
    return;
  }
  // An application thread (the modem-status or comm-status request), holding
  // none of the driver's locks: it runs the dispatch itself, as the resume
  // reporter does.
  PostInterrupts(IrqTx);
}

// The read raises the events and restarts a transfer the change released.
void Uart16550::HandleModemChange() { ReadModemLines(); }
