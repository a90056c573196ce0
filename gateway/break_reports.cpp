/*
 * Folds the two reports of a break into one break bit, with `unmatched` carrying a lone half over
 * to later calls.
 */
#include "gateway/break_reports.h"

#include "gateway/com_port.h"

namespace gateway {

uint8_t BreakReports::LineState(uint8_t errors, bool breakEvent) {
  const bool breakError = (errors & line::kBreak) != 0;
  uint8_t state = errors & static_cast<uint8_t>(~line::kBreak);
  if (!breakError && !breakEvent) return state;
  if (breakError && breakEvent) {
    state |= line::kBreak;
    unmatched = Half::None;
    return state;
  }
  // Error alone, then event alone: the first call sets the bit, the second only clears
  // `unmatched`.
  const Half half = breakError ? Half::Error : Half::Event;
  if (unmatched != Half::None && unmatched != half) {
    unmatched = Half::None;  // the other half of the break already reported
  } else {
    state |= line::kBreak;
    unmatched = half;
  }
  return state;
}

}  // namespace gateway
