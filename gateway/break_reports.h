// Breaks as the client hears of them: once each. A port reports a break as
// the break error (from ClearCommError), as the break event (from
// WaitCommEvent), or as both; and both may come apart, one take each.
//
// The driver records a break's error before it raises its event, so the
// take that follows the event's wake finds the error, or comes after the
// take that found it. In that order, the error notifies its break and the
// event that follows it is its other half. Two threads take the errors,
// though: the watcher after each wake, the reader after each read (and the
// end once more). A take that began before the watcher's may reach here
// after it, and the reader may run several breaks ahead of the watcher's
// events: so the watcher's halves wait here while a take of the others is
// still asking the port, and the events still owed are counted, not
// flagged.
#pragma once

#include <cstdint>

namespace gateway {

class BreakReports {
 public:
  struct Notice {
    uint8_t state = 0;    // the line-state bits to notify (the break bit when breaks > 0)
    unsigned breaks = 0;  // how many breaks that is
  };

  // A take that no wake of the watcher led to (after a read, at the end) is
  // about to ask the port; its Taken follows.
  void Asking();
  // What that take found, as protocol bits.
  Notice Taken(uint8_t errors);
  // What the watcher's take after a wake found: `errors` as protocol bits,
  // `breakEvent` when the wake's events held the break event.
  Notice Woke(uint8_t errors, bool breakEvent);

 private:
  Notice Pair(uint8_t errors);

  unsigned asking = 0;       // takes between Asking and Taken
  unsigned errorsHeld = 0;   // break errors and events held while a take is asking
  unsigned eventsHeld = 0;
  uint64_t eventsOwed = 0;  // breaks notified by their error, their event still to come
};

}  // namespace gateway
