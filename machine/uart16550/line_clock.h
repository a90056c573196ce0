// The time a paced line runs on: the host's monotonic clock, except that it
// waits for the machine's interrupt work.
//
// On the host, interrupt work runs on ordinary threads, and the host may
// leave one of them unscheduled for a few milliseconds even in the
// real-time class (a virtual machine's CPU taken away, a timer that fires
// late). A line whose characters kept arriving meanwhile would overrun a
// FIFO that the driver on real hardware empties in microseconds, and a
// transmitter would run dry. So the line's time holds still at a point where
// the wait would start to show (just before the FIFO would overflow, or the
// shift register would empty), until the work that was due has been done,
// and then catches up: it runs at (1 + kCatchUp) times the host's speed until
// it is level with the host's clock again, except while an interrupt is
// being answered, so that a handler sees its line at the true rate. It never
// runs ahead of the host's clock, and a hold gives up after kMaxHold, so
// that a device nobody serves cannot stop its line.
//
// Who holds: the models' timer threads (a wake that is due and not yet
// taken) and the models (an interrupt raised for a handler and not yet
// answered, a FIFO load whose THRE waits for its refill, a service in
// progress with reception off, a far end not yet told of a character). Each
// holds through a slot of its own; the line stands at the earliest hold of
// all slots.
//
// Every model starts with a clock of its own; the two ends of a cable share
// one (a line has one time on both ends). Clocks live as long as the process,
// so that a thread may still read one that a model has just left. A clock
// whose every slot has been given back is idle: Create hands it out again,
// level with the host's clock, so that building and tearing down models
// again and again holds no more clocks than were ever in use at once.
//
// In virtual time the line runs on the machine's clock and holds nothing:
// that clock already waits for every thread.
//
// Locks: the clock's mutex is a leaf. Readers take no lock (a sequence
// count), except while a holder is changing the holds.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "machine/bus_device.h"
#include "machine/clock.h"
#include "machine/uart16550/line_format.h"
#include "machine/machine_lock.h"

namespace machine::uart16550 {

class LineClock {
 public:
  static constexpr int kSlots = 12;
  // The longest one hold may keep the line still.
  static constexpr Duration kMaxHold = std::chrono::milliseconds(250);
  // Behind the host, the line runs at (1 + kCatchUp) times its speed.
  static constexpr std::int64_t kCatchUp = 3;

  // Told when a held line moves on (timer threads waiting for the line to
  // reach their next wake). Called with the clock's mutex held (so that a
  // slot's removal waits for it) and perhaps the caller's own locks: must
  // not block and must not call the clock.
  class Watcher {
   public:
    virtual void LineTimeResumed() = 0;

   protected:
    ~Watcher() = default;
  };

  struct Stats {
    std::uint64_t holds = 0;    // times the line stood still
    Duration heldFor{0};        // for how long in all
    std::uint64_t expired = 0;  // holds that gave up after kMaxHold
  };

  // A new clock, level with the host's, that lives as long as the process.
  static LineClock* Create();

  // The line's time now. Inline: every register access reads it.
  TimePoint Now() const {
    if (VirtualClockOn()) return Clock::now();
    // Holding the run token (the fiber mode), this thread is the only one
    // that runs, and every holder changes the state under the clock's
    // mutex, that is under the token: one plain look sees it as it stands,
    // with no count to check.
    if (lock_detail::tokenDepth > 0) {
      const State state{lag_.load(std::memory_order_relaxed), since_.load(std::memory_order_relaxed),
                        hold_.load(std::memory_order_relaxed), expires_.load(std::memory_order_relaxed),
                        catchUp_.load(std::memory_order_relaxed)};
      const Rep host = HostNow();
      if (state.hold == kNone || host < state.expires) return TimePoint(Duration(LineAt(state, host)));
    }
    return NowLooked();
  }
  // The host's time at which the line reaches `lineTime`, as things stand.
  // When a hold stops the line before it, the answer is the time the hold
  // gives up and *held is set: the watcher is told when the line moves on.
  TimePoint HostTimeOf(TimePoint lineTime, bool* held) const;

  // A slot to hold through; -1 when all are taken. The watcher may be null.
  // A slot for an interrupt's answer (`service`) also stops the catching up
  // while it holds.
  int AddSlot(Watcher* watcher, bool service = false);
  void RemoveSlot(int slot);
  // For an interrupt's service slot: what the interrupt controller tells
  // when a handler takes the interrupt and when it acknowledges it. While a
  // service is open the line stops `budget` (SetServiceBudget) after the
  // service began or the budget was set. One per slot, living as long as
  // the clock; once the slot is removed it does nothing until the slot's
  // next owner asks for it.
  ServiceWatch* ServiceWatchFor(int slot);
  // Negative: no hold.
  void SetServiceBudget(int slot, Duration budget);

  // The line stops at `lineTime` (or now, if that has passed) until the
  // slot is released or holds elsewhere.
  void HoldAt(int slot, TimePoint lineTime);
  // The hold stays where it is, or moves earlier to `lineTime`.
  void HoldAtMost(int slot, TimePoint lineTime);
  void Release(int slot);

  // How far the line is behind the host's clock now.
  Duration Behind() const;
  Stats StatsSoFar() const;

 private:
  LineClock();
  friend struct LineClockPool;

  // The slot's handle for the interrupt controller.
  class SlotWatch final : public ServiceWatch {
   public:
    void ServiceBegan() override;
    void ServiceEnded() override;

   private:
    friend class LineClock;
    LineClock* clock_ = nullptr;
    int slot_ = 0;
    std::atomic<std::uint64_t> generation_{0};  // of the owner it was given to
  };
  // True, and level with the host again, when no slot has been in use
  // since the last one was removed. Expects mutex_ held.
  bool ReuseIfIdleLocked();

  using Rep = TimePoint::rep;
  static constexpr Rep kNone = INT64_MAX;

  struct State {
    Rep lag;      // how far behind the host the line was at `since`
    Rep since;    // host time
    Rep hold;     // line time at which it stops, kNone for none
    Rep expires;  // host time at which that hold gives up
    Rep catchUp;  // kCatchUp, or 0 while an interrupt is being answered
  };
  // steady_clock's time (its clock, read with no call through the library).
  static Rep HostNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<Rep>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }
  // The line's time at host time `host` in `state`, ignoring expiry.
  static Rep LineAt(const State& state, Rep host) { return std::min(host - Offset(state, host), state.hold); }
  // How far behind the host the line is then, holds aside.
  static Rep Offset(const State& state, Rep host) {
    const Rep caughtUp = state.catchUp * (host - state.since);
    return state.lag > caughtUp ? state.lag - caughtUp : 0;
  }
  // Now, looking at the count (or under the mutex) for a thread that may
  // run beside a holder.
  TimePoint NowLooked() const;
  // The state and the host's time, read within one look at the count so
  // that a reading never lies beyond a hold a holder is setting meanwhile;
  // false while a holder is changing the state.
  bool ReadInOneLook(State* state, Rep* host) const;
  // The same, waiting for a holder rather than spinning.
  void Read(State* state, Rep* host) const;
  // All the following expect mutex_ held.
  State ReadLocked() const {
    return State{lag_.load(), since_.load(), hold_.load(), expires_.load(), catchUp_.load()};
  }
  // Moves the slot's hold; keeps the line's time continuous and answers
  // whether a held line moved on.
  bool ChangeLocked(int slot, Rep hold, Rep host) const;
  bool ExpireLocked(Rep host) const;
  // Moves the slot's hold (slot -1: only drops the holds that gave up)
  // with the state's count odd, and tells the watchers when that moved the
  // line on.
  void ChangeAndTellLocked(int slot, Rep hold) const;
  void ServiceBegan(int slot, std::uint64_t generation);
  void ServiceEnded(int slot, std::uint64_t generation);
  void TellWatchers(Watcher* except) const;

  mutable MachineMutex mutex_{LockRank::kLineClock};
  mutable std::atomic<std::uint32_t> sequence_{0};  // odd while the state changes
  mutable std::atomic<Rep> lag_{0};
  mutable std::atomic<Rep> since_{0};
  mutable std::atomic<Rep> hold_{kNone};
  mutable std::atomic<Rep> expires_{kNone};
  mutable std::atomic<Rep> catchUp_{kCatchUp};

  struct Slot {
    bool used = false;
    Rep hold = kNone;
    Rep expires = kNone;
    Watcher* watcher = nullptr;
    bool service = false;
    std::uint64_t generation = 0;  // of its owner; a removed slot's handles are stale
    int servicesOpen = 0;          // ServiceBegan calls not yet ended
  };
  mutable std::uint64_t generations_ = 0;  // guarded by mutex_; never reset, so stale handles stay stale
  bool given_ = false;                      // guarded by mutex_: a slot was added since the clock was handed out
  SlotWatch watches_[kSlots];
  std::atomic<Rep> budgets_[kSlots] = {};  // service budgets; negative: none
  mutable Slot slots_[kSlots];  // guarded by mutex_
  mutable Stats stats_;         // guarded by mutex_
};

}  // namespace machine::uart16550
