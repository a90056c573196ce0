// Passive line endpoints: a loopback plug on one UART and a null-modem cable
// between two. Each connects in its constructor and disconnects in its
// destructor; the UARTs must outlive them.
#pragma once

#include "machine/uart16550/uart16550_model.h"

namespace machine::uart16550 {

// TX to RX, RTS to CTS, DTR to DSR and DCD, or the outputs to the inputs as
// `lines` wires them.
class LoopbackPlug {
 public:
  explicit LoopbackPlug(Uart16550Model& uart, const LineMapping& lines = kNullModemLines);
  ~LoopbackPlug();
  LoopbackPlug(const LoopbackPlug&) = delete;
  LoopbackPlug& operator=(const LoopbackPlug&) = delete;

 private:
  Uart16550Model& uart_;
};

// Each side's TX to the other's RX, RTS to the other's CTS, DTR to the
// other's DSR and DCD. Another `lines` wires the outputs differently (for
// instance OUT1 to RI, to ring the far end), the same way in both directions;
// `aToB` and `bToA` wire each direction on its own.
class NullModemCable {
 public:
  NullModemCable(Uart16550Model& a, Uart16550Model& b, const LineMapping& lines = kNullModemLines);
  NullModemCable(Uart16550Model& a, Uart16550Model& b, const LineMapping& aToB, const LineMapping& bToA);
  ~NullModemCable();
  NullModemCable(const NullModemCable&) = delete;
  NullModemCable& operator=(const NullModemCable&) = delete;

 private:
  Uart16550Model& a_;
  Uart16550Model& b_;
};

}  // namespace machine::uart16550
