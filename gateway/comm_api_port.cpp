/*
 * Serves the port interface by translating between the gateway's line formats and flow settings
 * and the DCB of the comm API. Getters take a fresh snapshot through State, while setters pass an
 * edit to Change, which reads the whole DCB, alters a few fields and writes it back, so the rest
 * keep their values. Break, purging, modem lines and error bits use calls of their own, and only
 * the break state is remembered here.
 */
#include "gateway/comm_api_port.h"

namespace gateway {
namespace {

// DCB StopBits by the protocol's stop size (index: value - 1) and back.
constexpr BYTE kStopBits[] = {ONESTOPBIT, TWOSTOPBITS, ONE5STOPBITS};

// The two numberings differ in order, so arithmetic will not do: the DCB has 0, 1 and 2 for one,
// one and a half and two bits, the protocol 1, 3 and 2. An unknown value reads as one stop bit.
StopSize StopSizeOf(BYTE stopBits) {
  if (stopBits == TWOSTOPBITS) return StopSize::Two;
  if (stopBits == ONE5STOPBITS) return StopSize::OneAndHalf;
  return StopSize::One;
}

}  // namespace

DCB CommApiPort::State() {
  DCB dcb = {};
  dcb.DCBlength = sizeof dcb;
  GetCommState(handle, &dcb);
  return dcb;
}

// Stops before the edit when the read fails, since writing back a zeroed DCB would wipe the
// settings the edit does not touch.
bool CommApiPort::Change(const std::function<void(DCB&)>& edit) {
  DCB dcb = {};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) return false;
  edit(dcb);
  return SetCommState(handle, &dcb) != FALSE;
}

LineFormat CommApiPort::Format() {
  const DCB dcb = State();
  LineFormat format;
  format.baudRate = dcb.BaudRate;
  format.dataSize = dcb.ByteSize;
  // DCB parity runs from 0 (none) to 4 (space), the protocol's from 1 to 5, so even parity, 2,
  // becomes 3. A value above 4 is reported as none.
  format.parity = static_cast<Parity>(dcb.Parity <= SPACEPARITY ? dcb.Parity + 1 : 1);
  format.stopSize = StopSizeOf(dcb.StopBits);
  return format;
}

bool CommApiPort::SetFormat(const LineFormat& format) {
  return Change([&](DCB& dcb) {
    dcb.BaudRate = format.baudRate;
    dcb.ByteSize = format.dataSize;
    dcb.Parity = static_cast<BYTE>(static_cast<uint8_t>(format.parity) - 1);
    dcb.fParity = format.parity != Parity::None;
    // Expects a stop size of 1 to 3: one and a half is 3 and picks entry 2, ONE5STOPBITS.
    dcb.StopBits = kStopBits[static_cast<uint8_t>(format.stopSize) - 1];
  });
}

FlowControl CommApiPort::OutboundFlow() {
  const DCB dcb = State();
  if (dcb.fOutxCtsFlow) return FlowControl::Hardware;
  if (dcb.fOutX) return FlowControl::XonXoff;
  return FlowControl::None;
}

FlowControl CommApiPort::InboundFlow() {
  const DCB dcb = State();
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) return FlowControl::Hardware;
  if (dcb.fInX) return FlowControl::XonXoff;
  return FlowControl::None;
}

bool CommApiPort::SetOutboundFlow(FlowControl flow) {
  return Change([&](DCB& dcb) {
    dcb.fOutxCtsFlow = flow == FlowControl::Hardware;
    dcb.fOutX = flow == FlowControl::XonXoff;
  });
}

bool CommApiPort::SetInboundFlow(FlowControl flow) {
  return Change([&](DCB& dcb) {
    dcb.fInX = flow == FlowControl::XonXoff;
    if (flow == FlowControl::Hardware) {
      dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
      // Only a line leaving handshake is switched to enabled; an RTS that was set low stays low
      // when the flow becomes none or XonXoff.
      dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
  });
}

bool CommApiPort::DsrFlow() { return State().fOutxDsrFlow != 0; }

bool CommApiPort::SetDsrFlow(bool on) {
  return Change([&](DCB& dcb) { dcb.fOutxDsrFlow = on; });
}

bool CommApiPort::DtrFlow() { return State().fDtrControl == DTR_CONTROL_HANDSHAKE; }

bool CommApiPort::SetDtrFlow(bool on) {
  return Change([&](DCB& dcb) {
    if (on) {
      dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    } else if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) {
      dcb.fDtrControl = DTR_CONTROL_ENABLE;
    }
  });
}

bool CommApiPort::SetBreak(bool on) {
  const BOOL done = on ? SetCommBreak(handle) : ClearCommBreak(handle);
  // Break() answers from this flag, so it moves only when the call succeeded.
  if (done) breakOn = on;
  return done != FALSE;
}

// DTR and RTS are kept in the DCB's control modes (enable or disable), so a
// later SetCommState, which drives both lines by those modes, keeps them.
// Under handshake the driver owns the line: the request is refused.
bool CommApiPort::Dtr() { return State().fDtrControl != DTR_CONTROL_DISABLE; }

bool CommApiPort::SetDtr(bool on) {
  if (State().fDtrControl == DTR_CONTROL_HANDSHAKE) return false;
  return Change([&](DCB& dcb) { dcb.fDtrControl = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE; });
}

bool CommApiPort::Rts() { return State().fRtsControl != RTS_CONTROL_DISABLE; }

bool CommApiPort::SetRts(bool on) {
  const DWORD mode = State().fRtsControl;
  if (mode == RTS_CONTROL_HANDSHAKE || mode == RTS_CONTROL_TOGGLE) return false;
  return Change([&](DCB& dcb) { dcb.fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE; });
}

bool CommApiPort::Purge(bool received, bool toSend) {
  DWORD flags = 0;
  if (received) flags |= PURGE_RXCLEAR;
  // Aborting ends writes still in progress, clearing drops the bytes already buffered.
  if (toSend) flags |= PURGE_TXABORT | PURGE_TXCLEAR;
  return flags == 0 || PurgeComm(handle, flags) != FALSE;
}

uint8_t CommApiPort::ModemLines() {
  DWORD status = 0;
  if (!GetCommModemStatus(handle, &status)) return 0;
  uint8_t lines = 0;
  if (status & MS_RLSD_ON) lines |= modem::kDcd;
  if (status & MS_RING_ON) lines |= modem::kRi;
  if (status & MS_DSR_ON) lines |= modem::kDsr;
  if (status & MS_CTS_ON) lines |= modem::kCts;
  return lines;
}

DWORD CommApiPort::TakeErrors() {
  DWORD errors = 0;
  // The call clears the errors it returns, so TakeErrors and TakeLineErrors draw on one store:
  // what one took the other no longer sees.
  if (!ClearCommError(handle, &errors, nullptr)) return 0;
  return errors;
}

uint8_t CommApiPort::LineStateOf(DWORD errors) {
  uint8_t state = 0;
  if (errors & CE_BREAK) state |= line::kBreak;
  if (errors & CE_FRAME) state |= line::kFraming;
  if (errors & CE_RXPARITY) state |= line::kParity;
  if (errors & (CE_OVERRUN | CE_RXOVER)) state |= line::kOverrun;
  return state;
}

uint8_t CommApiPort::TakeLineErrors() { return LineStateOf(TakeErrors()); }

}  // namespace gateway
