// The one way a DCB reaches the port: validated against the ring and the
// hardware, stored, and followed by DTR, RTS and XON/XOFF.
#include "driver/core/core_routines.h"
#include "driver/core/port_records.h"

namespace {

// Handshake mode for one line: drop it when the ring is nearly full, raise it
// when drained, else leave it and its flag as they are.
void ApplyHandshake(PortContext* port, const DCB& dcb, DWORD droppedBit, void (*lineOff)(void*),
                    void (*lineOn)(void*)) {
  const DWORD count = RxRingCount(port);
  const DWORD freeBytes = port->rxRing.Size() - count;
  if (!FlowFlagSet(port, droppedBit) && freeBytes <= dcb.XoffLim) {
    SetFlowFlags(port, droppedBit);
    lineOff(port->hwContext);
  } else if (count <= dcb.XonLim) {
    ClearFlowFlags(port, droppedBit);
    lineOn(port->hwContext);
  }
}

BOOL ApplyUnderOpenLock(PortContext* port, const DCB* candidate) {
  DCB dcb = *candidate;
  const bool softwareFlow = dcb.fOutX || dcb.fInX;
  const DWORD ringBytes = port->rxRing.Size();
  if (dcb.XoffLim >= ringBytes) return FALSE;
  if (dcb.XonLim >= ringBytes - dcb.XoffLim) return FALSE;
  if (softwareFlow && dcb.XonChar == dcb.XoffChar) return FALSE;
  const HwFunctionTable& hw = Hw(port);
  if (!hw.HwLineSettings(port->hwContext, &dcb)) return FALSE;

  StoreLineSettings(port, dcb);

  kernel::EnterLock(&port->flowLock);
  if (dcb.fDtrControl == DTR_CONTROL_DISABLE) hw.HwDtrOff(port->hwContext);
  if (dcb.fDtrControl == DTR_CONTROL_ENABLE) hw.HwDtrOn(port->hwContext);
  if (dcb.fRtsControl == RTS_CONTROL_DISABLE) hw.HwRtsOff(port->hwContext);
  if (dcb.fRtsControl == RTS_CONTROL_ENABLE) hw.HwRtsOn(port->hwContext);
  if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) ApplyHandshake(port, dcb, kDtrDropped, hw.HwDtrOff, hw.HwDtrOn);
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) ApplyHandshake(port, dcb, kRtsDropped, hw.HwRtsOff, hw.HwRtsOn);
  kernel::LeaveLock(&port->flowLock);

  if (softwareFlow) {
    SetFlowFlags(port, kSoftwareFlowRx);
  } else {
    // With XON/XOFF off nothing would ever lift a hold left from it, and the
    // write in progress would stall until its timeout (or for ever).
    ClearFlowFlags(port, kSoftwareFlowRx);
    ReleaseHeldTransmission(port);
  }
  return TRUE;
}

}  // namespace

// The whole apply runs under openLock, so that two requests at once cannot
// leave the device with one's settings and the core with the other's.
BOOL ApplyLineSettings(PortContext* port, const DCB* candidate) {
  if (port == nullptr || candidate == nullptr) return FALSE;
  kernel::EnterLock(&port->openLock);
  const BOOL applied = ApplyUnderOpenLock(port, candidate);
  kernel::LeaveLock(&port->openLock);
  return applied;
}
