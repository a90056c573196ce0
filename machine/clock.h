// The machine's one clock, shared by the whole process: the models'
// character times, the FIFO's character timeout, the platform's tick count,
// Sleep and timed waits all read it.
//
// Real (the default): the host's monotonic clock; this costs one relaxed
// atomic load per reading over steady_clock.
//
// Virtual: time stands still while any thread of the machine runs, and jumps
// to the earliest due time when every one of them waits. A thread belongs to
// the machine from its first wait, lock or event call into the platform (or
// from its creation, for threads the platform and the machine start) until it
// ends; it counts as running except while it waits through this clock (the
// platform's events, locks, Sleep and timed waits, the timer's and the
// interrupt controller's waits). Whoever releases a waiter counts it as
// running at that moment, so that the count never touches zero between a
// release and the released thread's run. When every thread waits and none
// has a due time, the process is deadlocked: the clock prints which thread
// waits on what and aborts. (Only the machine's own service threads waiting
// is the machine at rest, and what waits once the main thread has returned
// waits for the process's end.)
//
// The limit: a thread that waits anywhere else (a socket, a pipe, a
// std::thread::join, a plain condition variable) is invisible while it waits
// and counts as running if it belongs to the machine, so the clock stalls for
// it; host lines (pty, tcp) move on their own threads outside the clock. The
// virtual clock is for tests and simulations, not for serving real clients.
//
// Lock order: the clock's mutex is a leaf; callers may hold any other lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>

#include "machine/machine_lock.h"
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace machine {

enum class ClockMode { kReal, kVirtual };

// Choose the mode while no thread of the machine waits (before the machine
// starts). Turning virtual time on starts it at the next whole second of the
// real clock and makes the calling thread a thread of the machine.
void SetClockMode(ClockMode mode);
ClockMode CurrentClockMode();

namespace clock_detail {
extern std::atomic<int> mode;
}

inline bool VirtualClockOn() {
  return clock_detail::mode.load(std::memory_order_relaxed) == static_cast<int>(ClockMode::kVirtual);
}

// A std::chrono clock over the machine's time, with steady_clock's time points.
struct MachineClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// One thread as the virtual clock sees it.
class ClockThread;
using ClockThreadRef = std::shared_ptr<ClockThread>;

namespace clock {

// The calling thread's record; in virtual mode it joins the machine as
// running if it had not yet.
ClockThread& CurrentThread();
ClockThreadRef CurrentThreadRef();
void JoinCurrentThread();

// For a thread about to be started: in virtual mode it counts as running at
// once. The new thread calls AdoptThread first; the record ends with it.
// A service thread (the machine's timer, its interrupt delivery) only ever
// waits for work: when it and the other service threads are all that waits,
// the machine is idle, not deadlocked.
enum class ThreadRole { kWorker, kService };
ClockThreadRef NewThread(std::string name, ThreadRole role = ThreadRole::kWorker);
void AdoptThread(ClockThreadRef thread);
// The machine thread of the fiber mode is a service thread while only its
// service fibers wait, and a worker while a platform thread's fiber does.
void SetRole(ClockThread& thread, ThreadRole role);
// Adds to a deadlock report what the clock cannot see (the fibers' waits).
void SetDeadlockDetail(std::string (*detail)());
// For a record whose thread never started.
void Abandon(ClockThread& thread);

// Virtual mode: the calling thread waits until Unpark or until the clock
// reaches `deadline` (TimePoint max: no deadline); `what` and `object` name
// the wait in a deadlock report. True when unparked (or when the mode is no
// longer virtual), false when the deadline came. An Unpark that finds the
// thread running is kept and ends its next Park at once.
bool Park(std::chrono::steady_clock::time_point deadline, const char* what, const void* object);
void Unpark(ClockThread& thread);

// Times virtual time has moved on since the process started (for benchmarks).
std::uint64_t Advances();

}  // namespace clock

namespace fibers {
bool InFiber();
}

// A drop-in for std::condition_variable (same lower-case calls, with a lock
// of any kind: a std::mutex or one of the machine's) whose waits the virtual
// clock and the fiber scheduler see.
class ClockCondition {
 public:
  template <class Lock, class Predicate>
  void wait(std::unique_lock<Lock>& lock, Predicate ready) {
    while (!ready()) {
      if (fibers::InFiber()) {
        WaitAsFiber(lock);
        continue;
      }
      if (!VirtualClockOn()) {
        WaitPlain(lock, ready);
        return;
      }
      WaitVirtual(lock);
    }
  }
  // Answers ready() at the end; the time is the machine's.
  template <class Lock, class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<Lock>& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
    const auto deadline = MachineClock::now() + std::chrono::duration_cast<MachineClock::duration>(timeout);
    while (!ready()) {
      if (MachineClock::now() >= deadline) return false;
      if (fibers::InFiber()) {
        WaitAsFiber(lock, deadline);
        continue;
      }
      if (!VirtualClockOn()) return WaitPlain(lock, ready, deadline);
      WaitVirtual(lock, deadline);
    }
    return true;
  }
  void notify_all() {
    if (plainWaiters_.load() > 0) plain_.notify_all();
    if (VirtualClockOn()) UnparkWaiters();
    if (hasFiberWaiters_.load(std::memory_order_acquire)) UnparkFiberWaiters();
  }
  // Virtual time and fibers wake every waiter: each looks at its predicate
  // again.
  void notify_one() {
    if (plainWaiters_.load() > 0) plain_.notify_one();
    if (VirtualClockOn()) UnparkWaiters();
    if (hasFiberWaiters_.load(std::memory_order_acquire)) UnparkFiberWaiters();
  }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A host thread's wait. The count is raised with the caller's lock held,
  // so a notifier that changed the state under that lock sees it.
  template <class Lock, class Predicate>
  bool WaitPlain(std::unique_lock<Lock>& lock, Predicate ready, TimePoint deadline = TimePoint::max()) {
    constexpr int kGivenBack = std::is_same_v<Lock, MachineMutex> ? 1 : 0;
    lock_detail::AssertMayBlock("a thread outside the machine waits on a condition", kGivenBack);
    plainWaiters_.fetch_add(1);
    bool result;
    if (deadline == TimePoint::max()) {
      plain_.wait(lock, ready);
      result = true;
    } else {
      result = plain_.wait_until(lock, deadline, ready);
    }
    plainWaiters_.fetch_sub(1);
    return result;
  }
  template <class Lock>
  void WaitVirtual(std::unique_lock<Lock>& lock, TimePoint deadline = TimePoint::max()) {
    ClockThread* me = JoinWaiters();
    lock.unlock();
    ParkVirtual(deadline);
    lock.lock();
    LeaveWaiters(me);
  }
  template <class Lock>
  void WaitAsFiber(std::unique_lock<Lock>& lock, TimePoint deadline = TimePoint::max()) {
    void* me = JoinFiberWaiters();
    // A notify between here and the park is kept by the fiber and ends it.
    lock.unlock();
    ParkAsFiber(deadline);
    lock.lock();
    LeaveFiberWaiters(me);
  }
  ClockThread* JoinWaiters();
  void ParkVirtual(TimePoint deadline);
  void LeaveWaiters(ClockThread* me);
  void* JoinFiberWaiters();
  void ParkAsFiber(TimePoint deadline);
  void LeaveFiberWaiters(void* me);
  void UnparkWaiters();
  void UnparkFiberWaiters();

  std::condition_variable_any plain_;
  std::atomic<int> plainWaiters_{0};
  std::mutex waitersMutex_;  // a leaf, before the clock's
  std::vector<ClockThread*> waiters_;  // guarded by waitersMutex_
  std::vector<void*> fiberWaiters_;    // guarded by waitersMutex_
  std::atomic<bool> hasFiberWaiters_{false};  // written under waitersMutex_
};

}  // namespace machine
