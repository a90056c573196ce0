// The receive path's producer side: the interrupt work the hardware side runs
// inside its intrLock. Moves received bytes into the ring, acts on XON/XOFF,
// applies receive flow control and hands the rest back to the hardware.
#include <cstring>

#include "driver/core/core_routines.h"
#include "driver/core/core_services.h"
#include "driver/core/port_records.h"

namespace {

constexpr DWORD kOverflowScratchBytes = 16;

// Removes XON and XOFF characters from the count new bytes at data, holding or
// releasing our transmission. Answers the bytes kept; *xonSeen tells the caller
// to run the transmit step in this same pass.
DWORD StripFlowCharacters(PortContext* port, const DCB& dcb, BYTE* data, DWORD count, bool* xonSeen) {
  const BYTE xoff = static_cast<BYTE>(dcb.XoffChar);
  const BYTE xon = static_cast<BYTE>(dcb.XonChar);
  DWORD i = 0;
  while (i < count) {
    if (data[i] == xoff) {
      SetFlowFlags(port, kTxHeldByXoff);
    } else if (data[i] == xon) {
      ClearFlowFlags(port, kTxHeldByXoff);
      *xonSeen = true;
    } else {
      ++i;
      continue;
    }
    std::memmove(data + i, data + i + 1, count - i - 1);
    --count;
  }
  return count;
}

// Drops DTR and RTS or sends XOFF once the free room has fallen to XoffLim.
// The flags make each action happen once until ReleaseReceiveFlow undoes it;
// flowLock keeps a release from slipping between a flag and its action. An
// XOFF the hardware could not take leaves kXoffSent clear: the next receive
// step tries again. A wanted XON not yet placed leaves kXoffSent set: the
// peer is still stopped. The room is looked at again under flowLock: a reader that
// emptied the ring meanwhile has already passed its release, and a flow
// turned off over an empty ring would stay off with nothing left to read.
void ThrottleReceiver(PortContext* port, const DCB& dcb) {
  if (port->rxRing.FreeBytes() > dcb.XoffLim) return;
  const HwFunctionTable& hw = Hw(port);
  kernel::EnterLock(&port->flowLock);
  if (port->rxRing.FreeBytes() > dcb.XoffLim) {
    kernel::LeaveLock(&port->flowLock);
    return;
  }
  if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE && !FlowFlagSet(port, kDtrDropped)) {
    hw.HwDtrOff(port->hwContext);
    SetFlowFlags(port, kDtrDropped);
  }
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE && !FlowFlagSet(port, kRtsDropped)) {
    hw.HwRtsOff(port->hwContext);
    SetFlowFlags(port, kRtsDropped);
  }
  if (dcb.fInX && !FlowFlagSet(port, kXoffSent) && hw.HwSendNow(port->hwContext, static_cast<BYTE>(dcb.XoffChar))) {
    SetFlowFlags(port, dcb.fTXContinueOnXoff ? kXoffSent : kXoffSent | kTxHeldByXoff);
  }
  kernel::LeaveLock(&port->flowLock);
}

// Sends the XON a release asked for, and clears kXoffSent in the same step
// under flowLock. Inside a dispatch the hardware never waits: it writes the
// XON, or places it ahead of everything else, or refuses it, still asking for
// transmit service, and the next dispatch tries again. A flow already let go
// meanwhile (new settings, the set-XON request) needs no XON. Answers whether
// this lifted our own transmission's hold.
bool PlaceWantedXon(PortContext* port) {
  if (!FlowFlagSet(port, kXonWanted)) return false;
  const DCB dcb = ReadLineSettings(port);
  const HwFunctionTable& hw = Hw(port);
  bool releasedTransmit = false;
  kernel::EnterLock(&port->flowLock);
  if (!dcb.fInX || !FlowFlagSet(port, kXoffSent)) {
    ClearFlowFlags(port, kXonWanted);
  } else if (FlowFlagSet(port, kXonWanted) && hw.HwSendNow(port->hwContext, static_cast<BYTE>(dcb.XonChar))) {
    ClearFlowFlags(port, kXonWanted | kXoffSent);
    if (!dcb.fTXContinueOnXoff) releasedTransmit = (ClearFlowFlags(port, kTxHeldByXoff) & kTxHeldByXoff) != 0;
  }
  kernel::LeaveLock(&port->flowLock);
  return releasedTransmit;
}

// One run of the receiver into the ring. Answers whether bytes were kept;
// sets *xonSeen when a received XON asks for the transmit step, and *capped
// when it stopped at the flow-control point with the receiver still giving.
bool ReceiveRun(PortContext* port, bool* xonSeen, bool* capped, bool throttle) {
  const HwFunctionTable& hw = Hw(port);
  RxRing& ring = port->rxRing;
  const DWORD room = ring.ContiguousRoom();
  BYTE* const target = ring.WritePosition();

  const DCB dcb = ReadLineSettings(port);
  DWORD count = 0;
  if (room != 0) {
    count = room;
    // A line that delivers as fast as the receiver is read would fill the
    // ring in one step, past the point where receive flow control acts.
    const DWORD freeBytes = ring.FreeBytes();
    const bool flowControlled = dcb.fDtrControl == DTR_CONTROL_HANDSHAKE ||
                                dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fInX;
    DWORD limit = count;
    if (flowControlled && freeBytes > dcb.XoffLim && freeBytes - dcb.XoffLim < count) {
      limit = count = freeBytes - dcb.XoffLim;
    }
    hw.HwReceive(port->hwContext, target, &count);
    if (count > room) count = room;
    *capped = limit < room && count == limit;
  } else {
    BYTE scratch[kOverflowScratchBytes];
    DWORD dropped = kOverflowScratchBytes;
    hw.HwReceive(port->hwContext, scratch, &dropped);
    if (dropped != 0) port->pendingErrors.fetch_or(CE_RXOVER);
  }

  if (count != 0 && FlowFlagSet(port, kSoftwareFlowRx)) {
    count = StripFlowCharacters(port, dcb, target, count, xonSeen);
  }

  ring.CommitWrite(count);
  if (throttle) ThrottleReceiver(port, dcb);
  return count != 0;
}

// One receive step: a run, and when it stopped at the flow-control point
// (where the first run turned the flow off), a second for what the receiver
// still holds.
bool ReceiveStep(PortContext* port, bool* xonSeen) {
  bool capped = false;
  bool kept = ReceiveRun(port, xonSeen, &capped, true);
  if (capped) kept |= ReceiveRun(port, xonSeen, &capped, false);
  return kept;
}

}  // namespace

// Out of line, beside the ring's producer: the core's other files reach this
// file through it, which links the dispatch into binaries whose devices call
// it from a library the linker reads later.
DWORD RxRingCount(PortContext* port) { return port->rxRing.Count(); }

void DispatchInterrupts(PortContext* port) {
  if (port == nullptr) return;
  const HwFunctionTable& hw = Hw(port);
  bool dataArrived = false;
  DWORD bits = hw.HwTakeInterrupts(port->hwContext);
  // A dispatch with nothing pending (the resume report's) still sends a
  // wanted XON: the service asked for may have been lost with the chip's state.
  if (bits == 0 && PlaceWantedXon(port)) bits = IrqTx;
  while (bits != 0) {
    // Ahead of the receive step, whose XOFF then goes behind it, and of the
    // transmit step: the hold it lifted has the write go on in this pass.
    if (PlaceWantedXon(port)) bits |= IrqTx;
    if ((bits & IrqRx) != 0) {
      bool xonSeen = false;
      if (ReceiveStep(port, &xonSeen)) dataArrived = true;
      if (xonSeen) bits |= IrqTx;
    }
    if ((bits & IrqTx) != 0) ContinueTransmit(port);
    if ((bits & IrqModem) != 0) hw.HwModemEvent(port->hwContext);
    if ((bits & IrqLine) != 0) hw.HwLineEvent(port->hwContext);
    bits = hw.HwTakeInterrupts(port->hwContext);
  }
  if (dataArrived) {
    kernel::SetEvent(port->readEvent);
    RaiseCommEvents(port, EV_RXCHAR);
  }
}
