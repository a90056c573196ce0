// The port operations the com-port commands of a Telnet session need, in
// the protocol's own terms. CommApiPort carries them out through the
// application API; the tests record them.
#pragma once

#include <cstdint>

namespace gateway {

// The values are the protocol's.
enum class Parity : uint8_t { None = 1, Odd = 2, Even = 3, Mark = 4, Space = 5 };
enum class StopSize : uint8_t { One = 1, Two = 2, OneAndHalf = 3 };
enum class FlowControl : uint8_t { None = 1, XonXoff = 2, Hardware = 3 };

struct LineFormat {
  uint32_t baudRate = 9600;
  uint8_t dataSize = 8;  // 5 to 8
  Parity parity = Parity::None;
  StopSize stopSize = StopSize::One;
};

// Modem-state bits of the protocol (upper half: lines; lower half: changes).
namespace modem {
constexpr uint8_t kDcd = 128, kRi = 64, kDsr = 32, kCts = 16;
constexpr uint8_t kDeltaDcd = 8, kTrailingRi = 4, kDeltaDsr = 2, kDeltaCts = 1;
}  // namespace modem
// Line-state bits of the protocol.
namespace line {
constexpr uint8_t kTimeout = 128, kShiftEmpty = 64, kHoldingEmpty = 32, kBreak = 16;
constexpr uint8_t kFraming = 8, kParity = 4, kOverrun = 2, kDataReady = 1;
}  // namespace line

// Each setter carries the change out and answers false when the port
// refused it (the port then keeps what it had); the getters answer what is
// in force. None of them blocks for long (no data moves through them).
class ComPort {
 public:
  virtual ~ComPort() = default;

  virtual LineFormat Format() = 0;
  virtual bool SetFormat(const LineFormat& format) = 0;

  // Outbound (what holds our transmitter) and inbound (how we hold the far
  // end back) flow control. DTR and DSR flow are reported as None here.
  virtual FlowControl OutboundFlow() = 0;
  virtual FlowControl InboundFlow() = 0;
  virtual bool SetOutboundFlow(FlowControl flow) = 0;
  virtual bool SetInboundFlow(FlowControl flow) = 0;
  // DSR flow control of our transmitter, DTR flow control of the receiver.
  virtual bool DsrFlow() = 0;
  virtual bool SetDsrFlow(bool on) = 0;
  virtual bool DtrFlow() = 0;
  virtual bool SetDtrFlow(bool on) = 0;

  virtual bool Break() = 0;
  virtual bool SetBreak(bool on) = 0;
  virtual bool Dtr() = 0;
  virtual bool SetDtr(bool on) = 0;
  virtual bool Rts() = 0;
  virtual bool SetRts(bool on) = 0;

  // Discards what the port has received and not yet read, and/or what it
  // holds to send.
  virtual bool Purge(bool received, bool toSend) = 0;
};

}  // namespace gateway
