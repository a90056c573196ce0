#include "machine/uart16550/scheduler.h"

#include <pthread.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "machine/interrupt_controller.h"
#include "machine/realtime.h"
#include "machine/sim_choices.h"

namespace machine::uart16550 {

Scheduler::Scheduler() {
  if (!FibersOn()) {
    // steady_clock is CLOCK_MONOTONIC on this host.
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timerFd_ < 0) {
      startError_ = std::string("cannot make the model's timer (timerfd): ") + std::strerror(errno);
      return;
    }
  }
  thread_.Start("machine timer", [this] { Run(); }, &startError_);
}

Scheduler::~Scheduler() {
  {
    std::lock_guard<MachineMutex> lock(mutex_);
    stopping_ = true;
    ArmAt(TimePoint(Duration(1)));  // a time long past: the thread looks at once
  }
  thread_.Wake();  // in virtual time and as a fiber it sleeps on the clock
  thread_.Join();
  if (lineClock_ != nullptr) lineClock_->RemoveSlot(holdSlot_);
  if (timerFd_ >= 0) close(timerFd_);
}

namespace {

void ArmTimerFd(int fd, TimePoint when) {
  itimerspec spec{};
  if (when != TimePoint::max()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // An absolute time of zero would disarm the timer.
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (spec.it_value.tv_sec <= 0 && spec.it_value.tv_nsec <= 0) {
      spec.it_value.tv_sec = 0;
      spec.it_value.tv_nsec = 1;
    }
  }
  timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

}  // namespace

void Scheduler::ArmAt(TimePoint hostTime) {
  if (timerFd_ >= 0) {
    ArmTimerFd(timerFd_, hostTime);
    return;
  }
  // The fiber parks until the armed time; moving it wakes the fiber, which
  // parks again with the new one.
  const TimePoint before = TimePoint(Duration(fiberArmedFor_.exchange(hostTime.time_since_epoch().count())));
  if (hostTime < before && !thread_.IsCurrent()) thread_.Wake();
}

void Scheduler::ArmLocked(TimePoint when) {
  if (when == armedFor_) return;
  armedFor_ = when;
  if (VirtualClockOn()) {
    thread_.Wake();
    return;
  }
  if (lineClock_ == nullptr || when == TimePoint::max()) {
    ArmAt(when);
    return;
  }
  // Waiting before the look, so that a line moving on meanwhile is not
  // missed: it then has the thread look again at once.
  waitingOnHold_.store(true);
  const std::uint64_t resumes = resumes_.load();
  bool held = false;
  const TimePoint hostTime = lineClock_->HostTimeOf(when, &held);
  if (!held) waitingOnHold_.store(false);
  ArmAt(hostTime);
  if (resumes_.load() != resumes) ArmAt(TimePoint(Duration(1)));
}

void Scheduler::LineTimeResumed() {
  if (!waitingOnHold_.exchange(false)) return;
  ++resumes_;
  ArmAt(TimePoint(Duration(1)));  // at once: the thread arms afresh
}

void Scheduler::UpdateHoldLocked() {
  if (lineClock_ == nullptr || VirtualClockOn()) return;
  // Most reschedules leave the earliest wake where it was: no call on the clock.
  const TimePoint hold = due_.empty() ? TimePoint::max() : due_.begin()->first + holdSlack_;
  if (hold == heldAt_) return;
  heldAt_ = hold;
  if (hold == TimePoint::max()) {
    lineClock_->Release(holdSlot_);
  } else {
    lineClock_->HoldAt(holdSlot_, hold);
  }
}

void Scheduler::SetLineClock(LineClock* clock) {
  std::lock_guard<MachineMutex> lock(mutex_);
  if (clock == lineClock_) return;
  if (lineClock_ != nullptr) lineClock_->RemoveSlot(holdSlot_);
  lineClock_ = clock;
  holdSlot_ = clock != nullptr ? clock->AddSlot(this) : -1;
  heldAt_ = TimePoint::max();
  UpdateHoldLocked();
  if (VirtualClockOn()) return;  // the line runs on the machine's clock
  // Wake the thread so that it arms in the new line time.
  armedFor_ = TimePoint::min();
  ArmAt(TimePoint(Duration(1)));
}

void Scheduler::SetHoldSlack(Duration slack) {
  std::lock_guard<MachineMutex> lock(mutex_);
  holdSlack_ = slack;
  UpdateHoldLocked();
}

void Scheduler::Schedule(TimerTarget* target, TimePoint when) {
  std::lock_guard<MachineMutex> lock(mutex_);
  auto found = index_.find(target);
  if (sim_choices::On()) {
    // Seeded: the wake comes somewhere in the slack a real machine's
    // interrupt latency allows; asked again for the same time, it stays.
    auto asked = asked_.find(target);
    if (found != index_.end() && asked != asked_.end() && asked->second == when) return;
    asked_[target] = when;
    when += std::chrono::duration_cast<Duration>(sim_choices::Within(holdSlack_));
  }
  // A target moved to another time keeps its node: no allocation per wake
  // moved (where an insert of a node goes among equal times is where an
  // emplace goes, after them).
  decltype(due_)::node_type moved;
  if (found != index_.end()) {
    if (found->second->first == when) return;
    moved = due_.extract(found->second);
  }
  // Share a wake due a little later: a few microseconds late is far below
  // any character time, and each wake of the thread costs more than that.
  auto later = due_.lower_bound(when);
  if (later != due_.end() && later->first - when <= kShareWindow) when = later->first;
  if (moved) {
    moved.key() = when;
    found->second = due_.insert(std::move(moved));
  } else {
    index_[target] = due_.emplace(when, target);
  }
  UpdateHoldLocked();
  // While the thread is calling targets it re-arms before it sleeps again.
  if (running_ == nullptr && when < armedFor_) ArmLocked(when);
}

void Scheduler::Unschedule(TimerTarget* target) {
  std::lock_guard<MachineMutex> lock(mutex_);
  auto found = index_.find(target);
  if (found == index_.end()) return;
  const bool earliest = found->second == due_.begin();
  due_.erase(found->second);
  index_.erase(found);
  asked_.erase(target);
  if (earliest) UpdateHoldLocked();
}

void Scheduler::Cancel(TimerTarget* target) {
  std::unique_lock<MachineMutex> lock(mutex_);
  auto found = index_.find(target);
  if (found != index_.end()) {
    due_.erase(found->second);
    index_.erase(found);
    asked_.erase(target);
    UpdateHoldLocked();
  }
  idle_.wait(lock, [&] { return running_ != target; });
}

Scheduler::Lateness Scheduler::LatenessSoFar() const {
  std::lock_guard<MachineMutex> lock(mutex_);
  return lateness_;
}

std::uint64_t Scheduler::Wakeups() const {
  std::lock_guard<MachineMutex> lock(mutex_);
  return wakeups_;
}

Duration Scheduler::ThreadCpuTime() const {
  // A fiber shares the machine thread's time with every other one.
  if (thread_.IsFiber() || !thread_.Started()) return Duration(0);
  clockid_t clock;
  // native_handle is stable for the thread's life, which is the process's.
  if (pthread_getcpuclockid(const_cast<ServiceThread&>(thread_).HostThread().native_handle(), &clock) != 0) {
    return Duration(0);
  }
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TimePoint Scheduler::Now() const { return lineClock_ != nullptr ? lineClock_->Now() : Clock::now(); }

void Scheduler::SleepUntilArmedTime(TimePoint armedFor) {
  if (thread_.IsFiber()) {
    const TimePoint until = VirtualClockOn() ? armedFor : TimePoint(Duration(fiberArmedFor_.load()));
    fibers::Park(until, "the next character time", this);
    return;
  }
  if (VirtualClockOn()) {
    clock::Park(armedFor, "the next character time", this);
    return;
  }
  std::uint64_t expirations;
  // Returns when the armed time passes (EINTR: look again).
  [[maybe_unused]] ssize_t n = read(timerFd_, &expirations, sizeof expirations);
}

void Scheduler::Run() {
  if (!thread_.IsFiber()) realtime::EnterInterruptWork();
  InterruptController::DeliverWhatThisThreadRaises();
  for (;;) {
    TimePoint next;
    {
      std::unique_lock<MachineMutex> lock(mutex_);
      if (stopping_) return;
      TimePoint now;
      while (!due_.empty() && due_.begin()->first <= (now = Now())) {
        const Duration late = now - due_.begin()->first;
        ++lateness_.calls;
        if (late > std::chrono::microseconds(100)) ++lateness_.over100us;
        if (late > std::chrono::microseconds(500)) ++lateness_.over500us;
        if (late > lateness_.worst) lateness_.worst = late;
        TimerTarget* target = due_.begin()->second;
        due_.erase(due_.begin());
        index_.erase(target);
        asked_.erase(target);
        running_ = target;
        ++wakeups_;
        lock.unlock();
        target->OnTimer();
        // Before the target counts as done, so that Cancel also waits for
        // the deliveries it caused.
        InterruptController::DeliverRaisedLines();
        lock.lock();
        running_ = nullptr;
        idle_.notify_all();
      }
      next = due_.empty() ? TimePoint::max() : due_.begin()->first;
      UpdateHoldLocked();
      if (VirtualClockOn()) {
        armedFor_ = next;  // a Schedule before next unparks the thread
      } else {
        // Force the re-arm: the timer has fired or was moved meanwhile.
        armedFor_ = TimePoint::min();
        ArmLocked(next);
      }
    }
    SleepUntilArmedTime(next);
  }
}

}  // namespace machine::uart16550
