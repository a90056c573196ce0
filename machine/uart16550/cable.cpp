/*
 * Connects UARTs by passing one model's LineOut to a ConnectLineIn: its own for the plug, the
 * peer's for the cable. Mappings are set before connecting and reset only after disconnecting.
 */
#include "machine/uart16550/cable.h"

namespace machine::uart16550 {

LoopbackPlug::LoopbackPlug(Uart16550Model& uart) : uart_(uart) {
  uart_.LineOut()->Lock()->SetMapping(kNullModemLines);
  uart_.ConnectLineIn(uart_.LineOut());
}

LoopbackPlug::~LoopbackPlug() {
  uart_.ConnectLineIn(nullptr);
  uart_.LineOut()->Lock()->SetMapping(kNoLines);
}

NullModemCable::NullModemCable(Uart16550Model& a, Uart16550Model& b, const LineMapping& lines)
    : a_(a), b_(b) {
  // Both ends share one line clock before either input is connected.
  b_.ShareLineClock(a_);
  a_.LineOut()->Lock()->SetMapping(lines);
  b_.LineOut()->Lock()->SetMapping(lines);
  b_.ConnectLineIn(a_.LineOut());
  a_.ConnectLineIn(b_.LineOut());
}

NullModemCable::~NullModemCable() {
  a_.ConnectLineIn(nullptr);
  b_.ConnectLineIn(nullptr);
  a_.LineOut()->Lock()->SetMapping(kNoLines);
  b_.LineOut()->Lock()->SetMapping(kNoLines);
}

}  // namespace machine::uart16550
