#include "machine/uart16550/line_clock.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "machine/clock.h"

namespace machine::uart16550 {

struct LineClockPool {
  std::mutex mutex;
  std::deque<std::unique_ptr<LineClock>> clocks;  // guarded by mutex

  LineClock* Add() {
    std::lock_guard<std::mutex> hold(mutex);
    clocks.push_back(std::unique_ptr<LineClock>(new LineClock));
    return clocks.back().get();
  }
};

LineClock* LineClock::Create() {
  // Never destroyed: threads still running at the process's end may read one.
  static LineClockPool* const pool = new LineClockPool;
  return pool->Add();
}

LineClock::Rep LineClock::HostNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

LineClock::Rep LineClock::LineAt(const State& state, Rep host) {
  const Rep caughtUp = kCatchUp * (host - state.since);
  const Rep offset = state.lag > caughtUp ? state.lag - caughtUp : 0;
  return std::min(host - offset, state.hold);
}

LineClock::State LineClock::Read() const {
  const std::uint32_t before = sequence_.load(std::memory_order_acquire);
  if ((before & 1) == 0) {
    State state{lag_.load(std::memory_order_relaxed), since_.load(std::memory_order_relaxed),
                hold_.load(std::memory_order_relaxed), expires_.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) return state;
  }
  // A holder is changing the state: wait for it rather than spin.
  std::lock_guard<std::mutex> lock(mutex_);
  return ReadLocked();
}

TimePoint LineClock::Now() const {
  if (VirtualClockOn()) return Clock::now();
  // The host's time is read inside the sequence, so that a reading never
  // lies beyond a hold that a holder is setting at the same moment.
  const std::uint32_t before = sequence_.load(std::memory_order_acquire);
  if ((before & 1) == 0) {
    const State state{lag_.load(std::memory_order_relaxed), since_.load(std::memory_order_relaxed),
                      hold_.load(std::memory_order_relaxed), expires_.load(std::memory_order_relaxed)};
    const Rep host = HostNow();
    std::atomic_thread_fence(std::memory_order_acquire);
    const bool expired = state.hold != kNone && host >= state.expires;
    if (!expired && sequence_.load(std::memory_order_relaxed) == before) {
      return TimePoint(Duration(LineAt(state, host)));
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t sequence = sequence_.load(std::memory_order_relaxed);
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  const Rep host = HostNow();
  const bool resumed = ExpireLocked(host);
  const Rep line = LineAt(ReadLocked(), host);
  sequence_.store(sequence + 2, std::memory_order_release);
  if (resumed) TellWatchers(nullptr);
  return TimePoint(Duration(line));
}

TimePoint LineClock::HostTimeOf(TimePoint lineTime, bool* held) const {
  *held = false;
  if (VirtualClockOn()) return lineTime;
  const State state = Read();
  const Rep line = lineTime.time_since_epoch().count();
  const Rep host = HostNow();
  const Rep unheld = LineAt({state.lag, state.since, kNone, kNone}, host);
  if (state.hold < line && unheld > state.hold) {
    // Standing still short of it: nobody can tell when it moves on.
    *held = true;
    return TimePoint(Duration(state.expires));
  }
  // A hold not reached yet is left out: most are released before the line
  // gets there. Catching up, the line runs at (1 + kCatchUp) times the
  // host's speed until it is level with the host, at since + lag / kCatchUp.
  if (state.lag <= 0) return lineTime;
  const Rep level = state.since + state.lag / kCatchUp;
  if (line >= level) return lineTime;
  return TimePoint(Duration((line + state.lag + kCatchUp * state.since) / (1 + kCatchUp)));
}

int LineClock::AddSlot(Watcher* watcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int slot = 0; slot < kSlots; ++slot) {
    if (slots_[slot].used) continue;
    slots_[slot] = Slot{true, kNone, kNone, watcher};
    return slot;
  }
  return -1;
}

void LineClock::RemoveSlot(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  Release(slot);
  std::lock_guard<std::mutex> lock(mutex_);
  slots_[slot] = Slot{};
}

bool LineClock::ChangeLocked(int slot, Rep hold, Rep host) const {
  const State state = ReadLocked();
  const Rep line = LineAt(state, host);
  const bool wasHeld =
      state.hold != kNone && line == state.hold && LineAt({state.lag, state.since, kNone, kNone}, host) > line;
  Slot& changed = slots_[slot];
  if (hold != kNone) hold = std::max(hold, line);
  changed.hold = hold;
  changed.expires = hold == kNone ? kNone : host + (hold - line) + kMaxHold.count();

  State next = state;
  next.hold = kNone;
  next.expires = kNone;
  for (const Slot& s : slots_) {
    if (s.used && s.hold < next.hold) {
      next.hold = s.hold;
      next.expires = s.expires;
    }
  }
  bool resumed = false;
  if (wasHeld && next.hold > line) {
    // The line stood at `line`; it moves on from there, behind the host by
    // what it stood still, and catches up from now.
    const Rep caughtUp = kCatchUp * (host - state.since);
    const Rep offset = state.lag > caughtUp ? state.lag - caughtUp : 0;
    next.lag = host - line;
    next.since = host;
    ++stats_.holds;
    stats_.heldFor += Duration(next.lag - offset);
    resumed = true;
  }
  lag_.store(next.lag, std::memory_order_relaxed);
  since_.store(next.since, std::memory_order_relaxed);
  hold_.store(next.hold, std::memory_order_relaxed);
  expires_.store(next.expires, std::memory_order_relaxed);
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
  std::lock_guard<std::mutex> lock(mutex_);
  if (slots_[slot].hold == hold) return;
  const std::uint32_t sequence = sequence_.load(std::memory_order_relaxed);
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  const Rep host = HostNow();
  bool resumed = ExpireLocked(host);
  resumed |= ChangeLocked(slot, hold, host);
  sequence_.store(sequence + 2, std::memory_order_release);
  if (resumed) TellWatchers(slots_[slot].watcher);
}

void LineClock::HoldAtMost(int slot, TimePoint lineTime) {
  if (slot < 0 || slot >= kSlots || VirtualClockOn()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slots_[slot].hold <= lineTime.time_since_epoch().count()) return;
  }
  HoldAt(slot, lineTime);
}

void LineClock::Release(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (slots_[slot].hold == kNone) return;
  const std::uint32_t sequence = sequence_.load(std::memory_order_relaxed);
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  const Rep host = HostNow();
  bool resumed = ExpireLocked(host);
  resumed |= ChangeLocked(slot, kNone, host);
  sequence_.store(sequence + 2, std::memory_order_release);
  if (resumed) TellWatchers(slots_[slot].watcher);
}

Duration LineClock::Behind() const {
  if (VirtualClockOn()) return Duration(0);
  const TimePoint line = Now();
  return std::chrono::steady_clock::now() - line;
}

LineClock::Stats LineClock::StatsSoFar() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

}  // namespace machine::uart16550
