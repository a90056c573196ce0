#include "driver/core/hw_function_table.h"
#include "driver/device/scoped_lock.h"
#include "driver/sharedisr/shared_isr_uart16550.h"
#include "platform/comm_records.h"
#include "platform/kernel.h"

namespace {

// Caller bytes are read in chunks of this size, each read guarded.
constexpr DWORD kCopyChunkBytes = 64;

bool IsReceiveEntry(BYTE iir) {
  const BYTE id = iir & Iir::kIdMask;
  return id == Iir::kIdReceivedData || id == Iir::kIdCharacterTimeout || id == Iir::kIdReceivedDataAlias;
}

// A scope the handler does not run in; scopes nest.
class MaskedInterrupt {
 public:
  explicit MaskedInterrupt(SharedIsrUart16550* device) : device(device) { device->EnterMaskedScope(); }
  ~MaskedInterrupt() { device->LeaveMaskedScope(); }
  MaskedInterrupt(const MaskedInterrupt&) = delete;
  MaskedInterrupt& operator=(const MaskedInterrupt&) = delete;

 private:
  SharedIsrUart16550* const device;
};

}  // namespace

BOOL SharedIsrUart16550::IsServingWakeUp() const {
  return servingThread.load() == kernel::GetCurrentThreadId() ? TRUE : FALSE;
}

DWORD SharedIsrUart16550::RunLoop() {
  servingThread.store(kernel::GetCurrentThreadId());
  while (intrEvent != nullptr) {
    if (interruptThread.StopRequested()) break;
    const DWORD woke = kernel::WaitForObject(intrEvent, InterruptWaitMs());
    LowerRtsOnceSent();
    if (woke != WAIT_OBJECT_0) continue;
    // Every entry the handler queued before the wake-up is served before the
    // interrupt is acknowledged; the dispatcher's operation for the kind of
    // the head entry takes it off.
    while (!interruptThread.StopRequested()) {
      BYTE iir = 0;
      if (!PeekRxQueue(&iir, nullptr)) break;
      const DWORD bits = InterruptBitsFromIir(iir);
      if (bits == 0) PopRxQueue(nullptr, nullptr);
      PostInterrupts(bits);
    }
    {
      // The handler may have held the receiver after the last drain.
      ScopedLock hold(&deviceLock);
      ResumeHeldReceive();
    }
    const SharedIsrBlock* block = SharedBlock();
    if ((block == nullptr || block->intrDoneInIsr == 0) && sysIntr != -1) {
      kernel::AcknowledgeInterrupt(static_cast<DWORD>(sysIntr));
    }
  }
  return 1;
}

DWORD SharedIsrUart16550::DrainReceiver(BYTE* buffer, DWORD* count) {
  if (buffer == nullptr || count == nullptr) return 0;
  DWORD room = *count;
  DWORD stored = 0;
  rxCancelled.store(0);
  {
    ScopedLock hold(&deviceLock);
    while (room > 0) {
      if (rxCancelled.load() != 0) break;
      BYTE iir = 0;
      BYTE character = 0;
      if (!PeekRxQueue(&iir, nullptr) || !IsReceiveEntry(iir)) break;
      PopRxQueue(nullptr, &character);
      // Line errors come as their own entries: no parity flag here.
      if (FilterReceivedByte(&character, FALSE)) {
        buffer[stored++] = character;
        --room;
      }
    }
    if (rxCancelled.load() != 0) stored = 0;
    ResumeHeldReceive();
  }
  *count = stored;
  return 0;
}

DWORD SharedIsrUart16550::RxQueueDepthLimit() const {
  const bool flowOff = dcb.fInX != 0 || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE ||
                       dcb.fDtrControl == DTR_CONTROL_HANDSHAKE;
  if (!flowOff) return 0;
  // The ring stops the far end once its free room falls to XoffLim; what
  // waits here then still reaches the ring, beside the chip's FIFO and what
  // the far end sends before the stop reaches it (up to half of XoffLim from
  // this variant's own transmit queue). On an unpaced line the handler would
  // otherwise fill the whole queue whenever this thread is late.
  DWORD limit = dcb.XoffLim / 8u;
  if (limit < kUartFifoDepth) limit = kUartFifoDepth;
  return limit;
}

void SharedIsrUart16550::PublishRxQueueDepthLimit() {
  const DWORD limit = RxQueueDepthLimit();
  if (limit == publishedRxLimit || sharedBlock == nullptr) return;
  StoreQueueIndex(RxDepthLimitWord(sharedBlock, SharedBlock()->txQueueOffset), limit);
  publishedRxLimit = limit;
}

void SharedIsrUart16550::ResumeHeldReceive() {
  SharedIsrBlock* block = SharedBlock();
  if (block == nullptr) return;
  PublishRxQueueDepthLimit();
  if (LoadQueueIndex(&block->receiveHeld) == 0) return;
  MaskedInterrupt masked(this);
  StoreQueueIndex(&block->receiveHeld, 0);
  if (isOpen.load() != 0) regs->StoreIer(static_cast<BYTE>(regs->LoadIer() | Ier::kReceivedData));
}

DWORD SharedIsrUart16550::TxQueueDepthLimit() const {
  const DWORD capacity = txQueue->entryCount - 2;
  if (dcb.fInX == 0 && dcb.fOutX == 0) return capacity;
  // An XOFF that the dispatcher sends when the ring is nearly full waits
  // behind every byte queued here, while the far end goes on sending; and an
  // XOFF from the far end stops only what is not yet queued, since the
  // handler sends what it holds. Keep no more queued than half the room
  // XoffLim leaves, so the rest absorbs what arrives until the XOFF is out
  // (the far end's ring is taken to keep the same margin as ours); at least
  // one FIFO's worth, as much as the plain 16550 holds.
  DWORD limit = dcb.XoffLim / 2u;
  if (limit < kTxFifoDepth) limit = kTxFifoDepth;
  return limit < capacity ? limit : capacity;
}

BOOL SharedIsrUart16550::XoffWaitsInRxQueue() {
  if ((dcb.fOutX == 0 && dcb.fInX == 0) || rxQueue == nullptr) return FALSE;
  const DWORD entryCount = rxQueue->entryCount;
  const DWORD writeIndex = LoadQueueIndex(&rxQueue->writeIndex);
  bool held = false;
  for (DWORD i = LoadQueueIndex(&rxQueue->readIndex); i != writeIndex; i = QueueAdvance(i, entryCount)) {
    const BYTE* entry = QueueEntries(rxQueue) + i * kRxEntryBytes;
    if (!IsReceiveEntry(entry[0])) continue;
    if (entry[1] == static_cast<BYTE>(dcb.XoffChar)) {
      held = true;
    } else if (entry[1] == static_cast<BYTE>(dcb.XonChar)) {
      held = false;
    }
  }
  return held ? TRUE : FALSE;
}

void SharedIsrUart16550::QueueDeferredByte() {
  if (deferredPending && PushTxQueue(deferredByte)) deferredPending = false;
}

BOOL SharedIsrUart16550::OutputFlowHeld() {
  return ((dcb.fOutxCtsFlow && CtsIsLow()) || (dcb.fOutxDsrFlow && DsrIsLow())) ? TRUE : FALSE;
}

DWORD SharedIsrUart16550::TxQueueUsed() const {
  return QueueUsed(LoadQueueIndex(&txQueue->writeIndex), LoadQueueIndex(&txQueue->readIndex), txQueue->entryCount);
}

void SharedIsrUart16550::StartTransmitterFor(bool queueWasEmpty) {
  if (!queueWasEmpty) {
    SetTxEmptyInterrupt(TRUE);
    return;
  }
  // The handler may have taken the chip's last THR-empty interrupt while the
  // queue was still empty (it then had nothing to send, and THR stays empty,
  // so no other comes); with the interrupt already on, setting it again would
  // not bring one. Turning it off and on does: the chip raises it again when
  // THR is empty.
  MaskedInterrupt masked(this);
  Uart16550::SetTxEmptyInterrupt(FALSE);
  Uart16550::SetTxEmptyInterrupt(TRUE);
}

void SharedIsrUart16550::FillTransmitter(const BYTE* buffer, DWORD* count) {
  if (count == nullptr || txQueue == nullptr) return;
  ScopedLock hold(&deviceLock);
  BYTE iir = 0;
  bool reported = false;
  while (PeekRxQueue(&iir, nullptr) && (iir & Iir::kIdMask) == Iir::kIdThrEmpty) {
    PopRxQueue(nullptr, nullptr);
    reported = true;
  }
  txFlowBlocked.store(0);
  // A THR-empty report means the queue ran low, maybe dry, after bytes were
  // queued behind the sample an earlier call took here: the handler may then
  // have taken the last THR-empty interrupt with nothing to send, so the
  // transmitter is started afresh as if the queue had been empty.
  const bool wasEmpty = reported || TxQueueUsed() == 0;
  QueueDeferredByte();  // a flow-control character deferred inside a dispatch goes first

  if (*count == 0) {
    // While bytes remain queued the handler still needs the THR-empty
    // interrupt, unless output flow control holds them.
    if (TxQueueUsed() == 0) {
      // With a buffer one more transmit service is asked for: the handler,
      // finding the queue empty, reports THR empty.
      if (buffer != nullptr) {
        StartTransmitterFor(true);
      } else {
        SetTxEmptyInterrupt(FALSE);
      }
    } else if (OutputFlowHeld()) {
      SetTxEmptyInterrupt(FALSE);
      txFlowBlocked.store(1);
    } else {
      StartTransmitterFor(wasEmpty);
    }
    return;
  }

  kernel::PulseEvent(txSpaceEvent);
  DWORD remaining = *count;
  *count = 0;

  if (OutputFlowHeld()) {
    // Held: what is queued waits too, since the handler sends only on the
    // THR-empty interrupt. The modem-status entry, or a read of MSR on this
    // side (ReadModemLines), that sees the line back restarts the transfer.
    SetTxEmptyInterrupt(FALSE);
    txFlowBlocked.store(1);
    return;
  }

  if (XoffWaitsInRxQueue()) {
    // The far end has said stop, and the core, which holds the transfer,
    // will see it in this same service: queue nothing more behind it. The
    // THR-empty interrupt stays on, so a report after the XOFF's entry brings
    // the transmit path back should the XOFF never reach the core (a purge).
    StartTransmitterFor(wasEmpty);
    return;
  }

  const DWORD depthLimit = TxQueueDepthLimit();
  DWORD queued = 0;
  BYTE chunk[kCopyChunkBytes];
  while (remaining > 0) {
    const DWORD used = TxQueueUsed();
    if (used >= depthLimit) break;
    DWORD wanted = depthLimit - used;
    if (wanted > remaining) wanted = remaining;
    if (wanted > kCopyChunkBytes) wanted = kCopyChunkBytes;
    if (!kernel::GuardedRead(chunk, buffer + queued, wanted)) {
      // The bytes not yet queued count as taken, so the core ends the write
      // instead of offering the bad bytes again.
      queued += remaining;
      remaining = 0;
      break;
    }
    DWORD pushed = 0;
    while (pushed < wanted && PushTxQueue(chunk[pushed])) ++pushed;
    queued += pushed;
    remaining -= pushed;
    if (pushed < wanted) break;
  }
  StartTransmitterFor(wasEmpty && TxQueueUsed() > 0);
  *count = queued;
}

BOOL SharedIsrUart16550::SendByteNow(BYTE byte) {
  // On the interrupt thread (the core's XOFF) nothing drains the queue until
  // the wake-up ends, so a byte that does not fit is deferred to the next
  // FillTransmitter instead of waited for, and refused at once when the
  // deferred place is taken. On any other thread it is retried every
  // kSendByteStepMs, and refused when it has not fitted by kSendByteBoundMs.
  const BOOL dispatching = IsServingWakeUp();
  const DWORD start = kernel::GetTickCount();
  for (;;) {
    {
      ScopedLock hold(&deviceLock);
      const bool wasEmpty = TxQueueUsed() == 0;
      QueueDeferredByte();
      const bool queued = !deferredPending && PushTxQueue(byte);
      const bool deferred = !queued && dispatching && !deferredPending;
      if (deferred) {
        deferredByte = byte;
        deferredPending = true;
      }
      // The handler sends only on the THR-empty interrupt: with it off (an
      // idle port, an XON after the ring drained) the byte would never leave.
      // A transfer held by output flow control keeps it off; the byte goes
      // with the held data.
      if (!queued) {
        SetTxEmptyInterrupt(TRUE);  // the handler drains the queue and asks for more
      } else if (txFlowBlocked.load() == 0) {
        StartTransmitterFor(wasEmpty);
      }
      if (queued || deferred) return TRUE;
      if (dispatching) return FALSE;
    }
    if (kernel::GetTickCount() - start >= kSendByteBoundMs) return FALSE;
    kernel::WaitForObject(txSpaceEvent, kSendByteStepMs);
  }
}

BOOL SharedIsrUart16550::SetTxEmptyInterrupt(BOOL enable) {
  MaskedInterrupt masked(this);
  return Uart16550::SetTxEmptyInterrupt(enable);
}

void SharedIsrUart16550::FlushTransmitter() {
  ScopedLock hold(&deviceLock);
  if (txQueue != nullptr) {
    MaskedInterrupt masked(this);
    StoreQueueIndex(&txQueue->writeIndex, LoadQueueIndex(&txQueue->readIndex));
  }
  Uart16550::FlushTransmitter();
}

void SharedIsrUart16550::FlushReceiver() {
  rxCancelled.store(1);  // before the lock: a DrainReceiver holding it sees the flag
  ScopedLock hold(&deviceLock);
  if (rxQueue != nullptr) {
    MaskedInterrupt masked(this);
    // The chip's FIFO first, while the handler cannot run: otherwise it could
    // move the characters the chip still holds into the queue emptied here.
    Uart16550::FlushReceiver();
    StoreQueueIndex(&rxQueue->writeIndex, LoadQueueIndex(&rxQueue->readIndex));
    ResumeHeldReceive();
    // A THR-empty entry dropped here was the transmit path's only call back:
    // while the interrupt is on, have the chip raise it again (it does when
    // THR is empty), so a write in progress is not left waiting.
    const BYTE ier = regs->LoadIer();
    if ((ier & Ier::kThrEmpty) != 0) {
      regs->StoreIer(static_cast<BYTE>(ier & ~Ier::kThrEmpty));
      regs->StoreIer(ier);
    }
    return;
  }
  Uart16550::FlushReceiver();
}

BYTE SharedIsrUart16550::HandleLineStatus() {
  BYTE iir = 0;
  BYTE lsr = 0;
  if (!PopRxQueue(&iir, &lsr)) return 0;
  if ((iir & Iir::kIdMask) != Iir::kIdLineStatus) return 0;
  // No CE_BREAK here: a break is reported as EV_BREAK alone.
  const DWORD errors = lsr & (Lsr::kOverrun | Lsr::kParityError | Lsr::kFramingError);
  if (errors != 0) NotifyLineError(errors);
  if ((lsr & Lsr::kBreak) != 0) ReportEvents(EV_BREAK, 0);
  return lsr;
}

void SharedIsrUart16550::HandleModemChange() {
  BYTE iir = 0;
  BYTE msr = 0;
  if (!PopRxQueue(&iir, &msr)) return;
  if ((iir & Iir::kIdMask) != Iir::kIdModemStatus) return;
  DWORD events = 0;
  if ((msr & Msr::kDeltaCts) != 0) events |= EV_CTS;
  if ((msr & Msr::kDeltaDsr) != 0) events |= EV_DSR;
  if ((msr & Msr::kTrailingEdgeRing) != 0) events |= EV_RING;
  if ((msr & Msr::kDeltaDcd) != 0) events |= EV_RLSD;
  if (events != 0) ReportEvents(events, msr & Msr::kDcd);

  // Output flow control follows the lines as this entry saw them; MSR, whose
  // reading takes change bits from the handler, is read only to confirm a
  // line the entry saw low. A line that
  // went low holds at once what is already queued (up to a whole queue, which
  // the far end could not take); one that came back restarts the transfer:
  // the dispatch running this call then finds the transmit work pending and
  // calls ContinueTransmit.
  {
    ScopedLock hold(&deviceLock);
    const bool ctsFlow = dcb.fOutxCtsFlow != 0;
    const bool dsrFlow = dcb.fOutxDsrFlow != 0;
    if (!ctsFlow && !dsrFlow) return;
    const bool entrySawLow = (ctsFlow && (msr & Msr::kCts) == 0) || (dsrFlow && (msr & Msr::kDsr) == 0);
    // An entry that saw a line low may be older than its rise, when a read of
    // MSR on this side (OutputFlowHeld) took that rise's change bits before
    // the handler could queue it. Hold only while the line is still low: the
    // rise that ends the hold then comes after that read, and the handler
    // sees it.
    if (entrySawLow && OutputFlowHeld()) {
      if (txFlowBlocked.load() == 0 && TxQueueUsed() > 0) {
        SetTxEmptyInterrupt(FALSE);
        txFlowBlocked.store(1);
      }
      return;
    }
    if (txFlowBlocked.load() == 0) return;
  }
  ScopedLock hold(&intrLock);
  pendingIntr |= IrqTx;
}
