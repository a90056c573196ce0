#include "machine/uart16550/scheduler.h"

#include <pthread.h>
#include <time.h>

namespace machine::uart16550 {

Scheduler& Scheduler::Shared() {
  static Scheduler* const scheduler = new Scheduler;
  return *scheduler;
}

Scheduler::Scheduler() : thread_([this] { Run(); }) {}

void Scheduler::Schedule(TimerTarget* target, TimePoint when) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = index_.find(target);
  if (found != index_.end()) {
    if (found->second->first == when) return;
    due_.erase(found->second);
  }
  // Share a wake due a little later: a few microseconds late is far below
  // any character time, and each wake of the thread costs more than that.
  auto later = due_.lower_bound(when);
  if (later != due_.end() && later->first - when <= kShareWindow) when = later->first;
  auto it = due_.emplace(when, target);
  index_[target] = it;
  if (it == due_.begin()) wake_.notify_one();
}

void Scheduler::Unschedule(TimerTarget* target) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = index_.find(target);
  if (found == index_.end()) return;
  due_.erase(found->second);
  index_.erase(found);
}

void Scheduler::Cancel(TimerTarget* target) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto found = index_.find(target);
  if (found != index_.end()) {
    due_.erase(found->second);
    index_.erase(found);
  }
  idle_.wait(lock, [&] { return running_ != target; });
}

std::uint64_t Scheduler::Wakeups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wakeups_;
}

Duration Scheduler::ThreadCpuTime() const {
  clockid_t clock;
  // native_handle is stable for the thread's life, which is the process's.
  if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0) {
    return Duration(0);
  }
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void Scheduler::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const TimePoint when = due_.begin()->first;
    if (Clock::now() < when) {
      wake_.wait_until(lock, when);
      continue;
    }
    TimerTarget* target = due_.begin()->second;
    due_.erase(due_.begin());
    index_.erase(target);
    running_ = target;
    ++wakeups_;
    lock.unlock();
    target->OnTimer();
    lock.lock();
    running_ = nullptr;
    idle_.notify_all();
  }
}

}  // namespace machine::uart16550
