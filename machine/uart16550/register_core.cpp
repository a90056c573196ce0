/*
 * Status bits are derived from the receiver, the transmit queue size and the modem inputs, and the
 * reads with side effects take their answer before clearing what it reports. THR-empty and modem
 * changes are edge events: they are latched in threPending and the MSR delta bits until a read
 * clears them.
 */
#include "machine/uart16550/register_core.h"

namespace machine::uart16550 {

std::uint8_t RegisterCore::Lsr() const {
  std::uint8_t value = rx.LineErrors();
  if (!rx.Empty()) value |= Lsr::kDataReady;
  // One queued character sits in the shift register, so THR is empty but the transmitter is not: 1
  // gives 0x20, 0 gives 0x60.
  if (txQueued <= 1) value |= Lsr::kThrEmpty;
  if (txQueued == 0) value |= Lsr::kTxEmpty;
  if (rx.FifoMode() && rx.AnyErrorInFifo()) value |= Lsr::kFifoError;
  return value;
}

std::uint8_t RegisterCore::ReadIir() {
  const std::uint8_t id = InterruptId();
  // Cleared only when reported; a higher-priority source leaves it pending for a later read.
  if (id == Iir::kThrEmpty) threPending = false;
  return static_cast<std::uint8_t>(id | (rx.FifoMode() ? Iir::kFifosEnabled : 0));
}

std::uint8_t RegisterCore::ReadLsr() {
  const std::uint8_t value = Lsr();
  rx.TakeLineErrors();
  return value;
}

std::uint8_t RegisterCore::ReadMsr() {
  const std::uint8_t value = msr;
  msr &= Msr::kInputs;
  return value;
}

bool RegisterCore::ReadRbr(TimePoint now, std::uint8_t* value) {
  std::uint8_t popped;
  if (!rx.Pop(now, popped)) {
    *value = lastRbr;
    return false;
  }
  lastRbr = popped;
  *value = popped;
  return true;
}

void RegisterCore::WriteIer(std::uint8_t value) {
  value &= Ier::kMask;
  // Compared with the old ier, so only switching the enable on while THR is already empty raises
  // the interrupt.
  if (!(ier & Ier::kThrEmpty) && (value & Ier::kThrEmpty) && threLevel) threPending = true;
  ier = value;
}

bool RegisterCore::UpdateThre(std::size_t queueSize) {
  txQueued = queueSize;
  const bool thre = queueSize <= 1;  // only the shift register may be busy
  // Going from 2 to 1 sets it; from 1 to 0 does not set it again.
  if (thre && !threLevel) threPending = true;
  threLevel = thre;
  return queueSize >= 2;
}

void RegisterCore::ApplyModemInputs(const LineInputs& inputs, const void* origin) {
  const bool sameOrigin = origin == inputsOrigin;
  inputsOrigin = origin;
  std::uint8_t deltas = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const std::uint8_t bit = static_cast<std::uint8_t>(Msr::kCts << i);
    const bool was = (msr & bit) != 0;
    const bool is = (inputs.levels & bit) != 0;
    // Unsigned subtraction survives counter wrap: 1 - 0xFFFFFFFF is 2. A new origin's counts are
    // not comparable, so only a level difference counts.
    std::uint32_t changes = sameOrigin ? inputs.changes[i] - inputChanges[i] : 0;
    if (changes == 0 && was != is) changes = 1;
    if (changes == 0) continue;
    // Two changes from either level include a fall; a single change from off is just the rise.
    if (bit == Msr::kRi) {
      // Only the trailing edge (on to off) counts for RI.
      if ((was && (!is || changes >= 2)) || (!was && changes >= 2)) deltas |= Msr::kTrailingRi;
    } else {
      deltas |= static_cast<std::uint8_t>(1u << i);
    }
  }
  inputChanges = inputs.changes;
  // Deltas not yet read are kept and the new ones added.
  msr = static_cast<std::uint8_t>((msr & Msr::kDeltas) | deltas | (inputs.levels & Msr::kInputs));
}

}  // namespace machine::uart16550
