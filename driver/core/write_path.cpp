// The transmit path: COM_Write records the caller's buffer as the write in
// progress, and ContinueTransmit offers the rest of it to the hardware each
// time the hardware asks for more.
//
// ContinueTransmit often runs on the interrupt thread, where a fault in the
// caller's memory would bring the process down. So it never hands the
// caller's pointer to the hardware: it copies the next bytes with a guarded
// read into txStage (core memory, under txLock) and offers those. A fault
// ends the write as if nothing were left; the writer returns the bytes
// accepted before it.
#include <algorithm>

#include "driver/core/core_routines.h"
#include "driver/core/core_services.h"
#include "driver/core/port_records.h"
#include "driver/core/serial_driver.h"

namespace {

constexpr DWORD kCallerBufferDescriptor = 4;

// Caller holds txLock. Offers no bytes: without a buffer the hardware stops
// asking for transmit service; with one it asks once more, for the dispatch
// to send a wanted XON (PlaceWantedXon).
void OfferNothing(PortContext* port) {
  DWORD none = 0;
  Hw(port).HwTransmit(port->hwContext, FlowFlagSet(port, kXonWanted) ? port->txStage : nullptr, &none);
}

// Caller holds txLock.
void EndWrite(PortContext* port) {
  OfferNothing(port);
  port->txBuffer = nullptr;
  port->txLength = 0;
  port->txDone = 0;
  kernel::SetEvent(port->writeDoneEvent);
}

// Caller holds txLock. Offers staged runs until the hardware takes less than
// a whole run or the write is handed over. Answers false on a caller fault.
bool OfferRemainingBytes(PortContext* port) {
  const HwFunctionTable& hw = Hw(port);
  if (FlowFlagSet(port, kTxHeldByXoff)) {
    OfferNothing(port);
    return true;
  }
  while (port->txDone != port->txLength) {
    const DWORD run = std::min(port->txLength - port->txDone, kTxStageBytes);
    if (!kernel::GuardedRead(port->txStage, port->txBuffer + port->txDone, run)) return false;
    DWORD accepted = run;
    hw.HwTransmit(port->hwContext, port->txStage, &accepted);
    accepted = std::min(accepted, run);
    port->txBytesDone += accepted;
    port->txDone += accepted;
    if (accepted < run) break;
  }
  return true;
}

}  // namespace

void ContinueTransmit(PortContext* port) {
  kernel::EnterLock(&port->txLock);
  if (port->openCount.load() == 0) {
    port->txBuffer = nullptr;
    port->txLength = 0;
    port->txDone = 0;
  }
  // An aborted write (purge, pre-close) is over: nothing more of it goes out.
  if (port->txBuffer != nullptr && port->txDone != port->txLength && !FlowFlagSet(port, kAbortWrite)) {
    if (ReadLineSettings(port).fRtsControl == RTS_CONTROL_TOGGLE) Hw(port).HwRtsOn(port->hwContext);
    if (!OfferRemainingBytes(port)) EndWrite(port);
  } else {
    EndWrite(port);
  }
  kernel::LeaveLock(&port->txLock);
}

// Offering nothing made the hardware stop asking for transmit service, so
// whoever lifts the hold restarts the write.
void ReleaseHeldTransmission(PortContext* port) {
  if ((ClearFlowFlags(port, kTxHeldByXoff) & kTxHeldByXoff) != 0) ContinueTransmit(port);
}

DWORD COM_Write(OpenContext* open, const void* buffer, DWORD length) {
  if (open == nullptr || open->port == nullptr || open->port->openCount.load() == 0) {
    kernel::SetLastError(ERROR_INVALID_HANDLE);
    return kComRefused;
  }
  PortContext* port = open->port;
  if ((open->access & GENERIC_WRITE) == 0) {
    kernel::SetLastError(ERROR_INVALID_ACCESS);
    return kComRefused;
  }
  if (buffer == nullptr || length == 0) {
    kernel::SetLastError(ERROR_INVALID_PARAMETER);
    return kComRefused;
  }
  void* callerBuffer = const_cast<void*>(buffer);
  void* mapped = kernel::OpenCallerBuffer(callerBuffer, length, kCallerBufferDescriptor);
  if (mapped == nullptr) return kComRefused;

  kernel::EnterLock(&port->writeLock);
  kernel::EnterLock(&port->txLock);
  ClearFlowFlags(port, kAbortWrite);
  kernel::WaitForObject(port->writeDoneEvent, 0);  // drop a stale completion
  kernel::ResetEvent(port->writeDoneEvent);
  port->txDone = 0;
  port->txBytesDone = 0;
  port->txBuffer = static_cast<BYTE*>(mapped);
  port->txLength = length;
  port->txBytesPending.store(length);
  kernel::LeaveLock(&port->txLock);

  ContinueTransmit(port);

  const COMMTIMEOUTS timeouts = ReadTimeouts(port);
  DWORD limit = timeouts.WriteTotalTimeoutMultiplier * length + timeouts.WriteTotalTimeoutConstant;
  if (limit == 0) limit = INFINITE;
  kernel::WaitForObject(port->writeDoneEvent, limit);
  if (!FlowFlagSet(port, kAbortWrite) && port->openCount.load() == 0) kernel::SetLastError(ERROR_INVALID_HANDLE);

  // Taken under txLock: once writeLock is left the next writer resets it.
  kernel::EnterLock(&port->txLock);
  port->txBuffer = nullptr;
  port->txLength = 0;
  port->txBytesPending.store(0);
  port->txDone = 0;
  const DWORD accepted = port->txBytesDone;
  kernel::LeaveLock(&port->txLock);
  kernel::LeaveLock(&port->writeLock);

  RaiseCommEvents(port, EV_TXEMPTY);
  if (ReadLineSettings(port).fRtsControl == RTS_CONTROL_TOGGLE) Hw(port).HwRtsOff(port->hwContext);
  kernel::CloseCallerBuffer(mapped, callerBuffer, length);
  return accepted;
}
