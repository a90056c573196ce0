/*
 * Each setter writes its request to the log before deciding on it, so refused calls show up there
 * too. Accepted values land in the public fields that the getters in the header return, and a
 * refusal leaves them as they were. The flow setters affect later calls: DTR flow makes SetDtr
 * fail, and inbound hardware flow makes SetRts fail.
 */
#include "tests/gateway/fake_com_port.h"

namespace gateway::testing {
namespace {

const char* OnOff(bool on) { return on ? "on" : "off"; }
const char* FlowName(FlowControl flow) {
  switch (flow) {
    case FlowControl::XonXoff:
      return "xonxoff";
    case FlowControl::Hardware:
      return "hardware";
    default:
      return "none";
  }
}

}  // namespace

// Like the chip: 50 to 115200 baud, 5 to 8 data bits, one and a half stop
// bits only with 5 data bits.
bool FakeComPort::SetFormat(const LineFormat& wanted) {
  // Parity and stop size are logged as their enumerators' numbers, so renumbering either enum
  // changes the log text.
  log.push_back("format " + std::to_string(wanted.baudRate) + " " + std::to_string(wanted.dataSize) + " " +
                std::to_string(static_cast<int>(wanted.parity)) + " " +
                std::to_string(static_cast<int>(wanted.stopSize)));
  // For example, 9600 baud with 8 data bits and OneAndHalf is refused, while the same with 5 data
  // bits passes.
  const bool ok = wanted.baudRate >= 50 && wanted.baudRate <= 115200 &&
                  wanted.dataSize >= 5 && wanted.dataSize <= 8 &&
                  (wanted.stopSize != StopSize::OneAndHalf || wanted.dataSize == 5);
  if (ok) format = wanted;
  return ok;
}

bool FakeComPort::SetOutboundFlow(FlowControl flow) {
  log.push_back(std::string("outbound ") + FlowName(flow));
  outbound = flow;
  return true;
}

bool FakeComPort::SetInboundFlow(FlowControl flow) {
  log.push_back(std::string("inbound ") + FlowName(flow));
  inbound = flow;
  return true;
}

bool FakeComPort::SetDsrFlow(bool on) {
  log.push_back(std::string("dsrflow ") + OnOff(on));
  dsrFlow = on;
  return true;
}

bool FakeComPort::SetDtrFlow(bool on) {
  log.push_back(std::string("dtrflow ") + OnOff(on));
  dtrFlow = on;
  return true;
}

bool FakeComPort::SetBreak(bool on) {
  log.push_back(std::string("break ") + OnOff(on));
  breakOn = on;
  return true;
}

// Under DTR flow control the driver owns DTR, and RTS under hardware flow.
bool FakeComPort::SetDtr(bool on) {
  log.push_back(std::string("dtr ") + OnOff(on));
  if (dtrFlow) return false;
  dtr = on;
  return true;
}

bool FakeComPort::SetRts(bool on) {
  log.push_back(std::string("rts ") + OnOff(on));
  // Only the inbound flow counts here; outbound hardware flow leaves RTS settable.
  if (inbound == FlowControl::Hardware) return false;
  rts = on;
  return true;
}

bool FakeComPort::Purge(bool received, bool toSend) {
  // With both flags set the entry reads "purge received tosend", with neither just "purge".
  log.push_back(std::string("purge") + (received ? " received" : "") + (toSend ? " tosend" : ""));
  return true;
}

}  // namespace gateway::testing
