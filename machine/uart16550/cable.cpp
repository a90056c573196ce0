/*
 * Wires UARTs by giving the output wire of one to the other, or to itself, as line input. The
 * mapping set on the sender's wire decides which modem inputs its outputs drive.
 */
#include "machine/uart16550/cable.h"

namespace machine::uart16550 {

LoopbackPlug::LoopbackPlug(Uart16550Model& uart, const LineMapping& lines) : uart_(uart) {
  uart_.LineOut()->Lock()->SetMapping(lines);
  uart_.ConnectLineIn(uart_.LineOut());
}

LoopbackPlug::~LoopbackPlug() {
  uart_.ConnectLineIn(nullptr);
  uart_.LineOut()->Lock()->SetMapping(kNoLines);
}

NullModemCable::NullModemCable(Uart16550Model& a, Uart16550Model& b, const LineMapping& lines)
    : NullModemCable(a, b, lines, lines) {}

NullModemCable::NullModemCable(Uart16550Model& a, Uart16550Model& b, const LineMapping& aToB,
                               const LineMapping& bToA)
    : a_(a), b_(b) {
  b_.ShareLineClock(a_);
  a_.LineOut()->Lock()->SetMapping(aToB);
  b_.LineOut()->Lock()->SetMapping(bToA);
  b_.ConnectLineIn(a_.LineOut());
  a_.ConnectLineIn(b_.LineOut());
}

NullModemCable::~NullModemCable() {
  // Both inputs are disconnected before either mapping is cleared, the reverse of the
  // constructor's order.
  a_.ConnectLineIn(nullptr);
  b_.ConnectLineIn(nullptr);
  a_.LineOut()->Lock()->SetMapping(kNoLines);
  b_.LineOut()->Lock()->SetMapping(kNoLines);
}

}  // namespace machine::uart16550
