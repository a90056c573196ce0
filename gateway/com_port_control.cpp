/*
 * Turns a Telnet client's com-port commands into operations on a ComPort and answers with what the
 * port then has in force. Handle picks the command by its first byte and checks the value's
 * length; the setters behind it change the port, read it back and send the result through Reply to
 * the sink. A port that refuses a change is thus visible to the client as an answer that differs
 * from the request, and a line of text about it collects in refusals until TakeRefusals fetches
 * it. The two Notify methods run the other way, sending state bits that pass the masks the client
 * has set.
 */
#include "gateway/com_port_control.h"

#include <utility>

#include "gateway/line_settings.h"

namespace gateway {
namespace {

// SET-CONTROL values.
namespace control {
// The order of these values matters: 1 to 3 equal the FlowControl enumerators and 14 to 16 follow
// in the same sequence, so SetControl and the two helpers below convert by cast and offset alone.
constexpr uint8_t kAskOutboundFlow = 0, kOutboundNone = 1, kOutboundXonXoff = 2, kOutboundHardware = 3;
constexpr uint8_t kAskBreak = 4, kBreakOn = 5, kBreakOff = 6;
constexpr uint8_t kAskDtr = 7, kDtrOn = 8, kDtrOff = 9;
constexpr uint8_t kAskRts = 10, kRtsOn = 11, kRtsOff = 12;
constexpr uint8_t kAskInboundFlow = 13, kInboundNone = 14, kInboundXonXoff = 15, kInboundHardware = 16;
constexpr uint8_t kDcdFlow = 17, kDtrFlow = 18, kDsrFlow = 19;
}  // namespace control

constexpr uint8_t kPurgeReceived = 1, kPurgeToSend = 2, kPurgeBoth = 3;

// DSR flow is asked first because OutboundFlow reports it as None: without the test, a port under
// DSR flow would answer 1 instead of 19.
uint8_t OutboundValue(ComPort& port) {
  if (port.DsrFlow()) return control::kDsrFlow;
  return static_cast<uint8_t>(port.OutboundFlow());  // 1 to 3, the protocol's values
}

// DTR flow is likewise tested first. Otherwise the 1-based flow value is shifted to the inbound
// range: Hardware gives 3 - 1 + 14 = 16.
uint8_t InboundValue(ComPort& port) {
  if (port.DtrFlow()) return control::kDtrFlow;
  return static_cast<uint8_t>(static_cast<uint8_t>(port.InboundFlow()) - 1 + control::kInboundNone);
}

// The stop bits the chip puts out: its one "more than one" setting gives
// one and a half with 5 data bits and two with the other sizes.
StopSize ChipStopSize(const LineFormat& format) {
  if (format.stopSize == StopSize::One) return StopSize::One;
  return format.dataSize == 5 ? StopSize::OneAndHalf : StopSize::Two;
}

// The protocol's code is not a count: 3 means one and a half stop bits.
const char* StopText(uint8_t value) { return value == 1 ? "1" : value == 2 ? "2" : value == 3 ? "1.5" : "?"; }

}  // namespace

// The swap leaves the member list empty, so a refusal is handed out once.
std::vector<std::string> ComPortControl::TakeRefusals() {
  std::vector<std::string> taken;
  taken.swap(refusals);
  return taken;
}

// The port is held by reference and must outlive this object.
ComPortControl::ComPortControl(ComPort& port, Sink sink, std::string signature)
    : port(port), sink(std::move(sink)), signature(std::move(signature)) {}

// A reply carries the client's command code raised by the server offset, followed by the value
// bytes.
void ComPortControl::Reply(uint8_t clientCode, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> parameters;
  parameters.reserve(value.size() + 1);
  parameters.push_back(static_cast<uint8_t>(clientCode + cpc::kServerOffset));
  parameters.insert(parameters.end(), value.begin(), value.end());
  sink(parameters);
}

// With size 1, value points just past the data, so a case must check valueSize before it reads. A
// command whose value has the wrong length is dropped without a reply.
void ComPortControl::Handle(const uint8_t* parameters, std::size_t size) {
  if (parameters == nullptr || size == 0) return;
  const uint8_t code = parameters[0];
  const uint8_t* value = parameters + 1;
  const std::size_t valueSize = size - 1;
  switch (code) {
    case cpc::kSignature:
      // An empty signature asks for ours; one with text is the client's own, which is stored and
      // not answered.
      if (valueSize == 0) {
        Reply(code, std::vector<uint8_t>(signature.begin(), signature.end()));
      } else {
        clientSignature.assign(reinterpret_cast<const char*>(value), valueSize);
      }
      return;
    case cpc::kSetBaudRate:
      SetBaudRate(value, valueSize);
      return;
    case cpc::kSetDataSize:
    case cpc::kSetParity:
    case cpc::kSetStopSize:
      if (valueSize == 1) SetFormatField(code, value[0]);
      return;
    case cpc::kSetControl:
      if (valueSize == 1) SetControl(value[0]);
      return;
    case cpc::kFlowControlSuspend:
      suspended = true;
      return;
    case cpc::kFlowControlResume:
      suspended = false;
      return;
    case cpc::kSetLineStateMask:
      if (valueSize != 1) return;
      lineStateMask = value[0];
      Reply(code, {lineStateMask});
      return;
    case cpc::kSetModemStateMask:
      if (valueSize != 1) return;
      modemStateMask = value[0];
      Reply(code, {modemStateMask});
      return;
    case cpc::kPurgeData:
      if (valueSize == 1) Purge(value[0]);
      return;
    default:
      return;  // notifications are the server's to send; other codes are unknown
  }
}

// The rate arrives most significant byte first: 0, 0, 0x25, 0x80 is 9600. A rate of 0 is a query,
// and a rate already in force is answered without setting the port again.
void ComPortControl::SetBaudRate(const uint8_t* value, std::size_t size) {
  if (size != 4) return;
  const uint32_t asked = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) | (uint32_t{value[2]} << 8) | value[3];
  LineFormat format = port.Format();
  if (asked != 0 && asked != format.baudRate) {
    LineFormat wanted = format;
    wanted.baudRate = asked;
    port.SetFormat(wanted);
    // SetFormat's result is not needed: reading the format back shows whether the rate was taken,
    // and the reply carries that rate.
    format = port.Format();
  }
  const uint32_t rate = format.baudRate;
  if (asked != 0 && asked != rate) {
    refusals.push_back("asked for " + std::to_string(asked) + " baud; refused, " + std::to_string(rate) + " stays");
  }
  Reply(cpc::kSetBaudRate, {static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
                            static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)});
}

// Changes one field of the format in force and hands the whole back. An out-of-range value does
// get stored in wanted, but valid then keeps it from the port.
void ComPortControl::SetFormatField(uint8_t code, uint8_t asked) {
  LineFormat wanted = port.Format();
  bool valid = false;
  switch (code) {
    case cpc::kSetDataSize:
      valid = asked >= 5 && asked <= 8;
      wanted.dataSize = asked;
      break;
    case cpc::kSetParity:
      valid = asked >= 1 && asked <= 5;
      wanted.parity = static_cast<Parity>(asked);
      break;
    default:
      valid = asked >= 1 && asked <= 3;
      wanted.stopSize = static_cast<StopSize>(asked);
      break;
  }
  if (valid) port.SetFormat(wanted);
  const LineFormat format = port.Format();
  uint8_t inForce = format.dataSize;
  const char* what = "data bits";
  if (code == cpc::kSetParity) {
    inForce = static_cast<uint8_t>(format.parity);
    what = "parity";
  }
  if (code == cpc::kSetStopSize) {
    // With 5 data bits and Two in force, the answer is 3, since the chip then sends one and a half
    // stop bits.
    inForce = static_cast<uint8_t>(ChipStopSize(format));
    what = "stop bits";
  }
  // A query (0) changes nothing; a stop size the chip makes differently is
  // carried out, and the answer says what the line does.
  const bool carriedOut = code == cpc::kSetStopSize ? valid && port.Format().stopSize == wanted.stopSize
                                                    : inForce == asked;
  // Asking for 9 data bits while 8 are in force leaves inForce at 8, so the refusal is noted and
  // the reply says 8.
  if (asked != 0 && !carriedOut) {
    const std::string askedText = code == cpc::kSetStopSize ? StopText(asked) : std::to_string(asked);
    const std::string keptText = code == cpc::kSetStopSize ? StopText(inForce) : std::to_string(inForce);
    refusals.push_back(std::string("asked for ") + what + " " + askedText + "; refused, " + keptText + " stays (" +
                       FramingText(format) + ")");
  }
  Reply(code, {inForce});
}

// Setters fall through to the matching query, so a set and a query give the same kind of answer,
// read from the port after the change.
void ComPortControl::SetControl(uint8_t value) {
  using namespace control;
  uint8_t answer = 0;
  switch (value) {
    case kOutboundNone:
    case kOutboundXonXoff:
    case kOutboundHardware: {
      const auto flow = static_cast<FlowControl>(value);
      // Values 1 to 3 set both directions. DSR and DTR flow are switched off first; DSR flow left
      // on would make OutboundValue answer 19 whatever was set here.
      port.SetDsrFlow(false);
      port.SetDtrFlow(false);
      port.SetOutboundFlow(flow);
      port.SetInboundFlow(flow);
      answer = OutboundValue(port);
      break;
    }
    case kAskOutboundFlow:
      answer = OutboundValue(port);
      break;
    case kBreakOn:
    case kBreakOff:
      port.SetBreak(value == kBreakOn);
      [[fallthrough]];
    case kAskBreak:
      answer = port.Break() ? kBreakOn : kBreakOff;
      break;
    case kDtrOn:
    case kDtrOff:
      port.SetDtr(value == kDtrOn);
      [[fallthrough]];
    case kAskDtr:
      answer = port.Dtr() ? kDtrOn : kDtrOff;
      break;
    case kRtsOn:
    case kRtsOff:
      port.SetRts(value == kRtsOn);
      [[fallthrough]];
    case kAskRts:
      answer = port.Rts() ? kRtsOn : kRtsOff;
      break;
    case kInboundNone:
    case kInboundXonXoff:
    case kInboundHardware:
      port.SetDtrFlow(false);
      // Maps 14 to 16 back onto 1 to 3: 16 - 14 + 1 = 3, Hardware.
      port.SetInboundFlow(static_cast<FlowControl>(value - kInboundNone + 1));
      [[fallthrough]];
    case kAskInboundFlow:
      answer = InboundValue(port);
      break;
    case kDtrFlow:
      port.SetInboundFlow(FlowControl::None);
      port.SetDtrFlow(true);
      answer = InboundValue(port);
      break;
    case kDsrFlow:
      port.SetOutboundFlow(FlowControl::None);
      port.SetDsrFlow(true);
      answer = OutboundValue(port);
      break;
    case kDcdFlow:  // the port has no carrier flow control: answer what holds
      answer = OutboundValue(port);
      refusals.push_back("asked for carrier (DCD) flow control, which the port does not have");
      break;
    default:  // not a value the protocol defines: nothing changes, and the client hears what holds
      answer = OutboundValue(port);
      break;
  }
  // A set value is answered by itself when it took effect, so a different answer means refusal: 8
  // (DTR on) answered by 9. Queries have no such match, DCD flow has noted its own refusal above,
  // and values over 19 are answered without a note.
  const bool isRequest = value != kAskOutboundFlow && value != kAskBreak && value != kAskDtr && value != kAskRts &&
                         value != kAskInboundFlow && value != kDcdFlow && value <= kDsrFlow;
  if (isRequest && answer != value) {
    refusals.push_back("asked for SET-CONTROL " + std::to_string(value) + "; refused, the answer is " +
                       std::to_string(answer));
  }
  Reply(cpc::kSetControl, {answer});
}

void ComPortControl::Purge(uint8_t value) {
  if (value != kPurgeReceived && value != kPurgeToSend && value != kPurgeBoth) {
    Reply(cpc::kPurgeData, {0});  // not a value the protocol defines: nothing purged
    return;
  }
  // Each direction is purged unless the value names only the other: 1 gives (true, false), 2 gives
  // (false, true), 3 gives both.
  port.Purge(value != kPurgeToSend, value != kPurgeReceived);
  Reply(cpc::kPurgeData, {value});
}

// With always set, a report goes out even when the mask leaves no bits; the mask still applies to
// its value.
void ComPortControl::NotifyModemState(uint8_t modemState, bool always) {
  const uint8_t masked = modemState & modemStateMask;
  if (masked != 0 || always) Reply(cpc::kNotifyModemState, {masked});
}

// Bits outside the mask are removed first, and a state with nothing left sends no notification.
void ComPortControl::NotifyLineState(uint8_t lineState) {
  const uint8_t masked = lineState & lineStateMask;
  if (masked != 0) Reply(cpc::kNotifyLineState, {masked});
}

}  // namespace gateway
