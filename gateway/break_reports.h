// Breaks as the client hears of them: once each. A port reports a break as
// the break error (from ClearCommError), as the break event (from
// WaitCommEvent), or as both; and both may come apart, one wake each, when
// the watcher wakes between the driver recording the one and the other.
#pragma once

#include <cstdint>

namespace gateway {

class BreakReports {
 public:
  // The line-state bits to notify for one wake of the watcher: `errors` as
  // taken from the port (protocol bits), `breakEvent` when the wake's
  // events held the break event. The break bit is set once per break.
  uint8_t LineState(uint8_t errors, bool breakEvent);

 private:
  enum class Half : uint8_t { None, Error, Event };
  Half unmatched = Half::None;  // a break reported by one report alone, the other still to come
};

}  // namespace gateway
