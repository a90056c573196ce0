// The receive path's consumer side: COM_Read copies ring bytes out under the
// read timeouts, and the ring's drain re-opens the peer's flow.
#include <algorithm>
#include <cstring>

#include "driver/core/core_routines.h"
#include "driver/core/port_records.h"
#include "driver/core/serial_driver.h"

namespace {

struct ReadLimits {
  DWORD total;     // T: 0 means no total limit
  DWORD interval;  // I, widened by E; 0 none, INFINITE "return when the ring runs empty"
};

// Wrapping u32 arithmetic throughout, as the timeouts are caller values.
ReadLimits ComputeReadLimits(const COMMTIMEOUTS& timeouts, DWORD length) {
  const DWORD multiplier = timeouts.ReadTotalTimeoutMultiplier;
  const DWORD constant = timeouts.ReadTotalTimeoutConstant;
  DWORD interval = timeouts.ReadIntervalTimeout;
  DWORD total = constant;
  DWORD extra = 0;
  if (multiplier != INFINITE) {
    total = multiplier * length + constant;
    extra = 8 * multiplier;
  }
  if (interval != 0 && interval < INFINITE - extra) interval += extra;
  return {total, interval};
}

// Copies one contiguous run out of the ring; answers the bytes taken. A fault
// in the caller's buffer loses those bytes but harms nothing else.
DWORD CopyOutOfRing(PortContext* port, BYTE* target, DWORD wanted) {
  kernel::EnterLock(&port->rxLock);
  RxRing& ring = port->rxRing;
  const DWORD n = std::min(ring.ContiguousData(), wanted);
  if (n != 0) {
    kernel::CopyToCallerBuffer(target, ring.ReadPosition(), n);
    ring.CommitRead(n);
  }
  kernel::LeaveLock(&port->rxLock);
  return n;
}

}  // namespace

void DiscardRing(PortContext* port) { port->rxRing.Discard(); }

// The lines change under flowLock, as the dispatch's stop does. The XON is
// not sent from here: an application thread can be preempted between its XON
// reaching the line and its clearing kXoffSent, while the peer, let go,
// refills the ring and the dispatch, still seeing kXoffSent, sends no XOFF.
// So the release only marks the XON wanted and asks the device for transmit
// service; the dispatch that serves it sends the XON and clears kXoffSent in
// one step under flowLock (PlaceWantedXon), so that its own XOFF, when the
// ring fills again, always goes out behind it.
void ReleaseReceiveFlow(PortContext* port) {
  const DCB dcb = ReadLineSettings(port);
  const HwFunctionTable& hw = Hw(port);
  kernel::EnterLock(&port->flowLock);
  // The caller looked at the ring before taking flowLock; a dispatch may
  // have filled it and stopped the peer since.
  if (RxRingCount(port) > dcb.XonLim) {
    kernel::LeaveLock(&port->flowLock);
    return;
  }
  // Asked again by every release until the dispatch has placed it: the
  // service is cheap, and one lost to a purge of the transmitter is made up.
  const bool xonWanted = dcb.fInX && FlowFlagSet(port, kXoffSent);
  if (xonWanted) SetFlowFlags(port, kXonWanted);
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE && FlowFlagSet(port, kRtsDropped)) {
    hw.HwRtsOn(port->hwContext);
    ClearFlowFlags(port, kRtsDropped);
  }
  if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE && FlowFlagSet(port, kDtrDropped)) {
    hw.HwDtrOn(port->hwContext);
    ClearFlowFlags(port, kDtrDropped);
  }
  kernel::LeaveLock(&port->flowLock);
  // Offering the write in progress, or nothing with kXonWanted set, has the
  // hardware ask for transmit service.
  if (xonWanted) ContinueTransmit(port);
}

DWORD COM_Read(OpenContext* open, void* buffer, DWORD length) {
  if (open == nullptr || open->port == nullptr || open->port->openCount.load() == 0) {
    kernel::SetLastError(ERROR_INVALID_HANDLE);
    return kComRefused;
  }
  PortContext* port = open->port;
  if ((open->access & GENERIC_READ) == 0) {
    kernel::SetLastError(ERROR_INVALID_ACCESS);
    return kComRefused;
  }
  if (buffer == nullptr || length == 0) {
    kernel::SetLastError(ERROR_INVALID_PARAMETER);
    return kComRefused;
  }

  kernel::EnterLock(&port->readLock);
  ClearFlowFlags(port, kAbortRead);
  const ReadLimits limits = ComputeReadLimits(ReadTimeouts(port), length);
  BYTE* target = static_cast<BYTE*>(buffer);
  DWORD wanted = length;
  DWORD got = 0;
  DWORD waited = 0;

  for (;;) {
    if (RxRingCount(port) != 0) {
      const DWORD n = CopyOutOfRing(port, target, wanted);
      target += n;
      wanted -= n;
      got += n;
    } else {
      if (limits.interval == INFINITE && (limits.total == 0 || got != 0)) break;
      const DWORD limit = limits.total == 0 ? INFINITE : limits.total;
      if (waited >= limit) break;
      DWORD wait = limit - waited;
      if (got != 0) {
        // Interval timing starts with the first byte this call copied.
        const DWORD cap = limits.interval == 0 ? INFINITE : limits.interval;
        if (wait >= cap) wait = cap;
      }
      const DWORD before = kernel::GetTickCount();
      if (kernel::WaitForObject(port->readEvent, wait) != WAIT_OBJECT_0) break;
      waited += kernel::GetTickCount() - before;  // modulo 2^32: safe across the wrap
      if (FlowFlagSet(port, kAbortRead)) break;
      if (port->openCount.load() == 0) {
        kernel::SetLastError(ERROR_INVALID_HANDLE);
        break;
      }
    }
    if (RxRingCount(port) <= ReadLineSettings(port).XonLim) ReleaseReceiveFlow(port);
    if (wanted == 0) break;
  }

  kernel::LeaveLock(&port->readLock);
  return got;
}
