// A timer thread: it sleeps until the earliest requested wake and calls that
// target. Wakes are in line time (line_clock.h): a wake that is due holds the
// line a little after its time until the thread has taken it, so that a
// thread the host runs late cannot let the line run on without it. It so a paced line costs a wake per interrupt-relevant event, not per
// character. It sleeps on a timerfd, so moving the wake earlier re-arms the
// timer without waking the thread. Each model has its own, so that ports do
// not queue behind one another's work (and the interrupts they raise, which
// the thread delivers itself).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "machine/service_thread.h"
#include "machine/uart16550/line_clock.h"
#include "machine/uart16550/line_format.h"
#include "machine/machine_lock.h"

namespace machine::uart16550 {

class TimerTarget {
 public:
  // Called on the scheduler's thread with no scheduler lock held.
  virtual void OnTimer() = 0;

 protected:
  ~TimerTarget() = default;
};

class Scheduler final : private LineClock::Watcher {
 public:
  // A scheduler whose timer or thread the host would not give is not
  // Ready(): it calls no target, and StartError() says what failed.
  Scheduler();
  // Stops the thread; call with no target scheduled or running.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  bool Ready() const { return startError_.empty(); }
  const std::string& StartError() const { return startError_; }

  // Replaces any earlier request of the target. The scheduler's lock is a
  // leaf: this may be called with a model lock held.
  void Schedule(TimerTarget* target, TimePoint when);
  void Unschedule(TimerTarget* target);
  // Unschedule and wait until a call in progress on the target has
  // returned. Call with no lock held that OnTimer takes.
  void Cancel(TimerTarget* target);

  // The line time the wakes are in (null: the machine's clock), and how far
  // past a wake's time the line may run before it waits for the thread.
  void SetLineClock(LineClock* clock);
  void SetHoldSlack(Duration slack);

  std::uint64_t Wakeups() const;
  // How late targets were called: calls more than 100 us / 500 us late.
  struct Lateness {
    std::uint64_t calls = 0;
    std::uint64_t over100us = 0;
    std::uint64_t over500us = 0;
    Duration worst{0};
  };
  Lateness LatenessSoFar() const;
  static constexpr Duration kShareWindow = std::chrono::microseconds(20);
  // CPU time the scheduler's thread has used.
  Duration ThreadCpuTime() const;

 private:
  void Run();
  void LineTimeResumed() override;

  void ArmLocked(TimePoint when);
  // Expects mutex_ held: holds the line a little after the earliest wake.
  void UpdateHoldLocked();
  // The thread's only reading of the time and its only blocking wait.
  TimePoint Now() const;
  void SleepUntilArmedTime(TimePoint armedFor);
  // Sets the alarm (timerfd or the fiber's park) to a host time.
  void ArmAt(TimePoint hostTime);

  mutable MachineMutex mutex_{LockRank::kScheduler};
  ClockCondition idle_;
  std::string startError_;  // set once, in the constructor
  int timerFd_ = -1;  // the threads mode's alarm
  // The fiber mode's alarm: the host time the fiber parks until.
  std::atomic<TimePoint::rep> fiberArmedFor_{TimePoint::max().time_since_epoch().count()};
  TimePoint armedFor_ = TimePoint::max();  // guarded by mutex_
  std::multimap<TimePoint, TimerTarget*> due_;
  std::unordered_map<TimerTarget*, std::multimap<TimePoint, TimerTarget*>::iterator> index_;
  // Seeded runs: the time each target asked for, before its wake was moved.
  std::unordered_map<TimerTarget*, TimePoint> asked_;
  TimerTarget* running_ = nullptr;
  bool stopping_ = false;  // guarded by mutex_
  LineClock* lineClock_ = nullptr;  // guarded by mutex_
  int holdSlot_ = -1;               // guarded by mutex_
  Duration holdSlack_{0};           // guarded by mutex_
  TimePoint heldAt_ = TimePoint::max();  // the hold last set through holdSlot_; guarded by mutex_
  // Armed for the time a hold gives up, until the line moves on.
  std::atomic<bool> waitingOnHold_{false};
  std::atomic<std::uint64_t> resumes_{0};
  std::uint64_t wakeups_ = 0;
  Lateness lateness_;
  ServiceThread thread_;
};

}  // namespace machine::uart16550
