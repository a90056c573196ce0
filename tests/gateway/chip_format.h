// The framing a 16550 model runs with, read under the model's lock (its
// Format() is for the thread that programmed it; these tests read while
// the servers' threads program it).
#pragma once

#include "machine/uart16550/line_format.h"
#include "machine/uart16550/registers.h"
#include "machine/uart16550/uart16550_model.h"

namespace gateway::testing {

inline machine::uart16550::LineFormat ChipFormat(machine::uart16550::Uart16550Model& model) {
  const machine::uart16550::RegisterPeek peek = model.Peek();
  return {peek.divisor, static_cast<std::uint8_t>(peek.lcr & machine::uart16550::Lcr::kFramingMask)};
}

}  // namespace gateway::testing
