#include "gateway/break_reports.h"

#include "gateway/com_port.h"

namespace gateway {

void BreakReports::Asking() { ++asking; }

BreakReports::Notice BreakReports::Taken(uint8_t errors) {
  if (asking > 0) --asking;
  if (errors & line::kBreak) ++errorsHeld;
  return Pair(errors);
}

BreakReports::Notice BreakReports::Woke(uint8_t errors, bool breakEvent) {
  if (errors & line::kBreak) ++errorsHeld;
  if (breakEvent) ++eventsHeld;
  return Pair(errors);
}

BreakReports::Notice BreakReports::Pair(uint8_t errors) {
  Notice notice;
  notice.state = errors & static_cast<uint8_t>(~line::kBreak);
  // An asking take may hold the error of a held event: both wait for it.
  if (asking > 0) return notice;
  // Errors first: a break's error comes no later than its event.
  notice.breaks = errorsHeld;
  eventsOwed += errorsHeld;
  for (; eventsHeld > 0; --eventsHeld) {
    if (eventsOwed > 0) {
      --eventsOwed;  // the other half of a break already notified
    } else {
      ++notice.breaks;  // a break reported by its event alone
    }
  }
  errorsHeld = 0;
  if (notice.breaks > 0) notice.state |= line::kBreak;
  return notice;
}

}  // namespace gateway
