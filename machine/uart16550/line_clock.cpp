#include "machine/uart16550/line_clock.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <type_traits>

#include "machine/clock.h"

namespace machine::uart16550 {

// HostNow reads steady_clock's own clock, in its unit.
static_assert(std::is_same_v<std::chrono::steady_clock::duration, std::chrono::nanoseconds>);

LineClock::LineClock() {
  for (int slot = 0; slot < kSlots; ++slot) {
    watches_[slot].clock_ = this;
    watches_[slot].slot_ = slot;
  }
}

void LineClock::SlotWatch::ServiceBegan() { clock_->ServiceBegan(slot_, generation_.load()); }
void LineClock::SlotWatch::ServiceEnded() { clock_->ServiceEnded(slot_, generation_.load()); }

struct LineClockPool {
  std::mutex mutex;
  std::deque<std::unique_ptr<LineClock>> clocks;  // guarded by mutex

  // Lock order: the pool's mutex, then a clock's.
  LineClock* Take() {
    std::lock_guard<std::mutex> hold(mutex);
    for (const std::unique_ptr<LineClock>& clock : clocks) {
      std::lock_guard<MachineMutex> lock(clock->mutex_);
      if (clock->ReuseIfIdleLocked()) return clock.get();
    }
    clocks.push_back(std::unique_ptr<LineClock>(new LineClock));
    return clocks.back().get();
  }
};

LineClock* LineClock::Create() {
  // Never destroyed: threads still running at the process's end may read one.
  static LineClockPool* const pool = new LineClockPool;
  return pool->Take();
}

bool LineClock::ReuseIfIdleLocked() {
  if (!given_) return false;
  for (const Slot& s : slots_) {
    if (s.used) return false;
  }
  given_ = false;
  // A reader that still looks sees a count that moved on.
  const std::uint32_t sequence = sequence_.fetch_add(1, std::memory_order_acq_rel);
  lag_.store(0, std::memory_order_relaxed);
  since_.store(0, std::memory_order_relaxed);
  hold_.store(kNone, std::memory_order_relaxed);
  expires_.store(kNone, std::memory_order_relaxed);
  catchUp_.store(kCatchUp, std::memory_order_relaxed);
  sequence_.store(sequence + 2, std::memory_order_release);
  stats_ = Stats{};
  return true;
}

namespace {

// Keeps the loads of the state before the second look at the count. The
// thread sanitizer has no fences; there every load is an acquire, which the
// processors it runs on do not reorder with later loads either.
inline void LoadsBeforeLoads() {
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

}  // namespace

bool LineClock::ReadInOneLook(State* state, Rep* host) const {
  const std::uint32_t before = sequence_.load(std::memory_order_acquire);
  if ((before & 1) != 0) return false;
  *state = State{lag_.load(std::memory_order_acquire), since_.load(std::memory_order_acquire),
                 hold_.load(std::memory_order_acquire), expires_.load(std::memory_order_acquire),
                 catchUp_.load(std::memory_order_acquire)};
  *host = HostNow();
  LoadsBeforeLoads();
  return sequence_.load(std::memory_order_acquire) == before;
}

void LineClock::Read(State* state, Rep* host) const {
  if (ReadInOneLook(state, host)) return;
  // A holder is changing the state: wait for it rather than spin.
  std::lock_guard<MachineMutex> lock(mutex_);
  *state = ReadLocked();
  *host = HostNow();
}

TimePoint LineClock::NowLooked() const {
  State state;
  Rep host;
  const auto expired = [&] { return state.hold != kNone && host >= state.expires; };
  if (ReadInOneLook(&state, &host) && !expired()) return TimePoint(Duration(LineAt(state, host)));
  std::lock_guard<MachineMutex> lock(mutex_);
  state = ReadLocked();
  host = HostNow();
  if (expired()) {
    ChangeAndTellLocked(-1, kNone);
    state = ReadLocked();
    host = HostNow();
  }
  return TimePoint(Duration(LineAt(state, host)));
}

TimePoint LineClock::HostTimeOf(TimePoint lineTime, bool* held) const {
  *held = false;
  if (VirtualClockOn()) return lineTime;
  State state;
  Rep host;
  Read(&state, &host);
  const Rep line = lineTime.time_since_epoch().count();
  const Rep unheld = host - Offset(state, host);
  if (state.hold < line && unheld > state.hold) {
    // Standing still short of it: nobody can tell when it moves on.
    *held = true;
    return TimePoint(Duration(state.expires));
  }
  // A hold not reached yet is left out: most are released before the line
  // gets there. Catching up, the line runs at (1 + catchUp) times the
  // host's speed until it is level with the host, at since + lag / catchUp.
  if (state.lag <= 0) return lineTime;
  if (state.catchUp == 0) return TimePoint(Duration(line + state.lag));
  const Rep level = state.since + state.lag / state.catchUp;
  if (line >= level) return lineTime;
  return TimePoint(Duration((line + state.lag + state.catchUp * state.since) / (1 + state.catchUp)));
}

int LineClock::AddSlot(Watcher* watcher, bool service) {
  std::lock_guard<MachineMutex> lock(mutex_);
  for (int slot = 0; slot < kSlots; ++slot) {
    if (slots_[slot].used) continue;
    slots_[slot] = Slot{true, kNone, kNone, watcher, service, ++generations_, 0};
    given_ = true;
    budgets_[slot].store(-1);
    return slot;
  }
  return -1;
}

ServiceWatch* LineClock::ServiceWatchFor(int slot) {
  if (slot < 0 || slot >= kSlots) return nullptr;
  std::lock_guard<MachineMutex> lock(mutex_);
  watches_[slot].generation_.store(slots_[slot].generation);
  return &watches_[slot];
}

void LineClock::SetServiceBudget(int slot, Duration budget) {
  if (slot < 0 || slot >= kSlots) return;
  budgets_[slot].store(budget.count(), std::memory_order_relaxed);
  if (VirtualClockOn()) return;
  std::lock_guard<MachineMutex> lock(mutex_);
  const Slot& s = slots_[slot];
  if (!s.used || s.servicesOpen == 0) return;
  // A service in progress: the new budget counts from now.
  if (budget < Duration(0)) {
    if (s.hold != kNone) ChangeAndTellLocked(slot, kNone);
  } else if (s.hold == kNone) {
    ChangeAndTellLocked(slot, LineAt(ReadLocked(), HostNow()) + budget.count());
  }
}

void LineClock::ServiceBegan(int slot, std::uint64_t generation) {
  if (VirtualClockOn()) return;
  std::lock_guard<MachineMutex> lock(mutex_);
  Slot& s = slots_[slot];
  if (!s.used || s.generation != generation) return;
  if (s.servicesOpen++ > 0) return;
  const Rep budget = budgets_[slot].load(std::memory_order_relaxed);
  if (budget < 0) return;
  const State state = ReadLocked();
  ChangeAndTellLocked(slot, LineAt(state, HostNow()) + budget);
}

void LineClock::ServiceEnded(int slot, std::uint64_t generation) {
  std::lock_guard<MachineMutex> lock(mutex_);
  Slot& s = slots_[slot];
  if (!s.used || s.generation != generation || s.servicesOpen == 0) return;
  if (--s.servicesOpen > 0 || s.hold == kNone) return;
  ChangeAndTellLocked(slot, kNone);
}

void LineClock::ChangeAndTellLocked(int slot, Rep hold) const {
  // An acquire: nothing written below moves before the count turns odd.
  const std::uint32_t sequence = sequence_.fetch_add(1, std::memory_order_acq_rel);
  const Rep host = HostNow();
  bool resumed = ExpireLocked(host);
  if (slot >= 0) resumed |= ChangeLocked(slot, hold, host);
  sequence_.store(sequence + 2, std::memory_order_release);
  // The slot's own watcher re-arms by itself.
  if (resumed) TellWatchers(slot >= 0 ? slots_[slot].watcher : nullptr);
}

void LineClock::RemoveSlot(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  std::lock_guard<MachineMutex> lock(mutex_);
  if (slots_[slot].hold != kNone) ChangeAndTellLocked(slot, kNone);
  slots_[slot] = Slot{};
}

bool LineClock::ChangeLocked(int slot, Rep hold, Rep host) const {
  const State state = ReadLocked();
  const Rep line = LineAt(state, host);
  const Rep offset = Offset(state, host);
  const bool wasHeld = state.hold != kNone && line == state.hold && host - offset > line;
  Slot& changed = slots_[slot];
  if (hold != kNone) hold = std::max(hold, line);
  changed.hold = hold;
  changed.expires = hold == kNone ? kNone : host + (hold - line) + kMaxHold.count();

  // From here on, from where the line stands now.
  State next{offset, host, kNone, kNone, kCatchUp};
  for (const Slot& s : slots_) {
    if (!s.used || s.hold == kNone) continue;
    if (s.service) next.catchUp = 0;
    if (s.hold < next.hold) {
      next.hold = s.hold;
      next.expires = s.expires;
    }
  }
  bool resumed = false;
  if (wasHeld && next.hold > line) {
    // The line stood at `line`; it moves on from there, behind the host by
    // what it stood still.
    next.lag = host - line;
    ++stats_.holds;
    stats_.heldFor += Duration(next.lag - offset);
    resumed = true;
  }
  lag_.store(next.lag, std::memory_order_relaxed);
  since_.store(next.since, std::memory_order_relaxed);
  hold_.store(next.hold, std::memory_order_relaxed);
  expires_.store(next.expires, std::memory_order_relaxed);
  catchUp_.store(next.catchUp, std::memory_order_relaxed);
  return resumed;
}

bool LineClock::ExpireLocked(Rep host) const {
  bool resumed = false;
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!slots_[slot].used || slots_[slot].hold == kNone || slots_[slot].expires > host) continue;
    ++stats_.expired;
    resumed |= ChangeLocked(slot, kNone, host);
  }
  return resumed;
}

void LineClock::TellWatchers(Watcher* except) const {
  for (const Slot& s : slots_) {
    if (s.used && s.watcher != nullptr && s.watcher != except) s.watcher->LineTimeResumed();
  }
}

void LineClock::HoldAt(int slot, TimePoint lineTime) {
  if (slot < 0 || slot >= kSlots || VirtualClockOn()) return;
  const Rep hold = lineTime.time_since_epoch().count();
  std::lock_guard<MachineMutex> lock(mutex_);
  if (slots_[slot].hold == hold) return;
  ChangeAndTellLocked(slot, hold);
}

void LineClock::HoldAtMost(int slot, TimePoint lineTime) {
  if (slot < 0 || slot >= kSlots || VirtualClockOn()) return;
  const Rep hold = lineTime.time_since_epoch().count();
  std::lock_guard<MachineMutex> lock(mutex_);
  if (slots_[slot].hold <= hold) return;
  ChangeAndTellLocked(slot, hold);
}

void LineClock::Release(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  std::lock_guard<MachineMutex> lock(mutex_);
  if (slots_[slot].hold == kNone) return;
  ChangeAndTellLocked(slot, kNone);
}

Duration LineClock::Behind() const {
  if (VirtualClockOn()) return Duration(0);
  State state;
  Rep host;
  Read(&state, &host);
  return Duration(host - LineAt(state, host));
}

LineClock::Stats LineClock::StatsSoFar() const {
  std::lock_guard<MachineMutex> lock(mutex_);
  return stats_;
}

}  // namespace machine::uart16550
