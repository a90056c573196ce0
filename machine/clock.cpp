/*
 * Supplies the machine's time, either the host's steady clock or a virtual clock that moves only
 * when no counted thread is running. Threads wait through Park, and the last one to stop running
 * makes AdvanceLocked jump to the earliest deadline and release the threads due then. Unpark ends
 * a wait early, or leaves a permit for the next Park. ClockCondition builds its waits on these two
 * calls, with a separate list for fibers. One mutex guards the thread records, the running count
 * and the mode switch.
 */
#include "machine/clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "machine/fibers.h"

namespace machine {

using TimePoint = std::chrono::steady_clock::time_point;

namespace clock_detail {
std::atomic<int> mode{static_cast<int>(ClockMode::kReal)};
}

// A thread's standing with the virtual clock. Only kRunning records are included in the running
// count, so each change into or out of that state has to adjust the count under the same lock.
class ClockThread {
 public:
  enum class State { kOutside, kRunning, kParked, kEnded };

  ClockThread(std::string name, clock::ThreadRole role) : name(std::move(name)), role(role) {}

  const std::string name;
  clock::ThreadRole role;  // guarded by the clock's mutex
  // All guarded by the clock's mutex.
  State state = State::kOutside;
  std::uint64_t generation = 0;  // of the virtual period that counted it
  bool permit = false;           // an Unpark that found it running
  bool unparked = false;         // how its last Park ended
  TimePoint deadline = TimePoint::max();
  const char* what = nullptr;
  const void* object = nullptr;
  std::condition_variable wake;  // with the clock's mutex
};

namespace {

// Called while the clock's mutex is held, so the function must not call anything here that locks
// it, such as Park or Unpark.
std::atomic<std::string (*)()> deadlockDetail{nullptr};

// All guarded by mutex; `now` is also read without it.
struct VirtualTime {
  std::mutex mutex;
  std::atomic<TimePoint::rep> now{0};
  std::uint64_t generation = 0;        // one per switch to virtual time
  long running = 0;                    // threads of the machine not waiting
  std::vector<ClockThread*> parked;
  std::uint64_t nextForeign = 1;
  std::uint64_t advances = 0;
};

// Never destroyed: threads may end while the process exits.
VirtualTime& Core() {
  static VirtualTime* const core = new VirtualTime;
  return *core;
}

TimePoint NowLocked(VirtualTime& core) { return TimePoint(TimePoint::duration(core.now.load())); }

// A record counted in an earlier virtual period (or never) starts afresh.
void Refresh(VirtualTime& core, ClockThread& thread) {
  // The old state is dropped without touching running, because the switch to virtual time has
  // already reset that count to zero. An ended record stays ended.
  if (thread.generation == core.generation || thread.state == ClockThread::State::kEnded) return;
  thread.generation = core.generation;
  thread.state = ClockThread::State::kOutside;
  thread.permit = false;
}

void CountRunning(VirtualTime& core, ClockThread& thread) {
  Refresh(core, thread);
  if (thread.state != ClockThread::State::kOutside) return;
  thread.state = ClockThread::State::kRunning;
  ++core.running;
}

// Expects the thread to be in parked. The releasing side counts it as running at once, not when it
// wakes, so time cannot advance again before the host has scheduled it.
void Release(VirtualTime& core, ClockThread& thread, bool unparked) {
  core.parked.erase(std::find(core.parked.begin(), core.parked.end(), &thread));
  thread.state = ClockThread::State::kRunning;
  thread.unparked = unparked;
  ++core.running;
  thread.wake.notify_one();
}

[[noreturn]] void ReportDeadlock(VirtualTime& core) {
  std::ostringstream report;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(NowLocked(core).time_since_epoch()).count();
  report << "virtual clock: deadlock at " << ms << " ms: every thread of the machine waits and none has a due time\n";
  for (const ClockThread* thread : core.parked) {
    report << "  " << thread->name << " waits on " << (thread->what != nullptr ? thread->what : "something");
    if (thread->object != nullptr) report << " " << thread->object;
    report << " without a timeout\n";
  }
  if (auto detail = deadlockDetail.load()) report << detail();
  const std::string text = report.str();
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

// Expects core.mutex held. Moves time on when nobody runs.
void AdvanceLocked(VirtualTime& core) {
  if (core.running > 0 || core.parked.empty()) return;
  TimePoint earliest = TimePoint::max();
  for (const ClockThread* thread : core.parked) earliest = std::min(earliest, thread->deadline);
  if (earliest == TimePoint::max()) {
    // Service threads may wait without a deadline for as long as they like; one waiting worker
    // among them is enough to make this a deadlock.
    const bool idle = std::all_of(core.parked.begin(), core.parked.end(), [](const ClockThread* thread) {
      return thread->role == clock::ThreadRole::kService;
    });
    if (idle) return;
    ReportDeadlock(core);
  }
  if (earliest > NowLocked(core)) {
    core.now.store(earliest.time_since_epoch().count());
    ++core.advances;
  }
  // Works on a copy, since Release erases from core.parked.
  const std::vector<ClockThread*> waiting = core.parked;
  for (ClockThread* thread : waiting) {
    if (thread->deadline <= earliest) Release(core, *thread, false);
  }
}

// `processEnds`: the main thread is returning, and whatever still waits
// waits for the process's end, not in a deadlock.
void EndThread(ClockThread& thread, bool processEnds = false) {
  VirtualTime& core = Core();
  std::lock_guard<std::mutex> lock(core.mutex);
  Refresh(core, thread);
  // Read after Refresh, so a thread that was not counted in this virtual period does not lower
  // running. When the last running thread ends, the others still need time to move on.
  const bool wasRunning = thread.state == ClockThread::State::kRunning;
  thread.state = ClockThread::State::kEnded;
  if (wasRunning) {
    --core.running;
    if (!processEnds) AdvanceLocked(core);
  }
}

// The calling thread's record, ended when the thread ends.
struct CurrentRecord {
  ClockThreadRef thread;
  ~CurrentRecord() {
    // On Linux the thread id equals the process id only in the main thread.
    if (thread) EndThread(*thread, syscall(SYS_gettid) == getpid());
  }
};
thread_local CurrentRecord current;

// Gives a thread that was not set up through AdoptThread a numbered record on first use. The
// record starts outside the count.
ClockThread& CurrentRecordOrNew() {
  if (!current.thread) {
    VirtualTime& core = Core();
    std::uint64_t number;
    {
      std::lock_guard<std::mutex> lock(core.mutex);
      number = core.nextForeign++;
    }
    current.thread = std::make_shared<ClockThread>("thread #" + std::to_string(number), clock::ThreadRole::kWorker);
  }
  return *current.thread;
}

void SetClockModeLocked(ClockMode mode);

}  // namespace

void SetClockMode(ClockMode mode) {
  SetClockModeLocked(mode);
  // The machine thread may sleep on the other mode's wait.
  fibers::NudgeMachineThread();
}

namespace {
// Locks the clock's mutex itself, so the caller must not hold it.
void SetClockModeLocked(ClockMode mode) {
  ClockThread& caller = CurrentRecordOrNew();
  VirtualTime& core = Core();
  std::lock_guard<std::mutex> lock(core.mutex);
  if (CurrentClockMode() == mode) {
    if (mode == ClockMode::kVirtual) CountRunning(core, caller);
    return;
  }
  if (mode == ClockMode::kVirtual) {
    // The new generation makes every older record stale, which is why the count can restart at
    // zero without visiting them. The caller is then counted, so time stands still while it goes
    // on running.
    ++core.generation;
    core.running = 0;
    // At a whole second of the host's clock, so that every virtual period
    // has the same phase against the tick count's milliseconds.
    const auto start = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch());
    core.now.store(std::chrono::duration_cast<TimePoint::duration>(start).count());
    clock_detail::mode.store(static_cast<int>(mode));
    CountRunning(core, caller);
  } else {
    // Waiters fall back to real waits.
    const std::vector<ClockThread*> waiting = core.parked;
    // Released as unparked, so that Park returns true and not a timeout that did not occur.
    for (ClockThread* thread : waiting) Release(core, *thread, true);
    clock_detail::mode.store(static_cast<int>(mode));
  }
}
}  // namespace

ClockMode CurrentClockMode() { return static_cast<ClockMode>(clock_detail::mode.load(std::memory_order_relaxed)); }

MachineClock::time_point MachineClock::now() noexcept {
  if (!VirtualClockOn()) return std::chrono::steady_clock::now();
  return TimePoint(TimePoint::duration(Core().now.load(std::memory_order_acquire)));
}

namespace clock {

ClockThread& CurrentThread() {
  ClockThread& thread = CurrentRecordOrNew();
  if (VirtualClockOn()) JoinCurrentThread();
  return thread;
}

ClockThreadRef CurrentThreadRef() {
  CurrentRecordOrNew();
  return current.thread;
}

void JoinCurrentThread() {
  if (!VirtualClockOn()) return;
  ClockThread& thread = CurrentRecordOrNew();
  VirtualTime& core = Core();
  std::lock_guard<std::mutex> lock(core.mutex);
  CountRunning(core, thread);
}

// The creator counts the new thread before it has started, so time cannot pass in the gap. If the
// thread does not start after all, Abandon has to take it out of the count, or virtual time would
// stand still.
ClockThreadRef NewThread(std::string name, ThreadRole role) {
  auto thread = std::make_shared<ClockThread>(std::move(name), role);
  if (VirtualClockOn()) {
    VirtualTime& core = Core();
    std::lock_guard<std::mutex> lock(core.mutex);
    CountRunning(core, *thread);
  }
  return thread;
}

// Belongs at the start of the new thread, before any other clock call, which would otherwise
// create a second record for it.
void AdoptThread(ClockThreadRef thread) { current.thread = std::move(thread); }

void SetRole(ClockThread& thread, ThreadRole role) {
  VirtualTime& core = Core();
  std::lock_guard<std::mutex> lock(core.mutex);
  thread.role = role;
}

void SetDeadlockDetail(std::string (*detail)()) { deadlockDetail.store(detail); }

void Abandon(ClockThread& thread) { EndThread(thread); }

// Returns true when unparked or when virtual time is off, false when the deadline was reached. A
// permit left over from an earlier wait also gives true, so callers must check their own condition
// again.
bool Park(TimePoint deadline, const char* what, const void* object) {
  ClockThread& me = CurrentRecordOrNew();
  VirtualTime& core = Core();
  std::unique_lock<std::mutex> lock(core.mutex);
  if (!VirtualClockOn()) return true;
  CountRunning(core, me);
  if (me.permit) {
    me.permit = false;
    return true;
  }
  if (deadline <= NowLocked(core)) return false;
  me.state = ClockThread::State::kParked;
  me.deadline = deadline;
  me.what = what;
  me.object = object;
  // Listed before time is advanced, so that its own deadline takes part. If that is the earliest,
  // AdvanceLocked releases this very thread and the wait below ends at once.
  core.parked.push_back(&me);
  --core.running;
  AdvanceLocked(core);
  me.wake.wait(lock, [&] { return me.state != ClockThread::State::kParked; });
  return me.unparked;
}

std::uint64_t Advances() {
  VirtualTime& core = Core();
  std::lock_guard<std::mutex> lock(core.mutex);
  return core.advances;
}

void Unpark(ClockThread& thread) {
  VirtualTime& core = Core();
  std::lock_guard<std::mutex> lock(core.mutex);
  if (!VirtualClockOn()) return;
  Refresh(core, thread);
  switch (thread.state) {
    case ClockThread::State::kParked:
      Release(core, thread, true);
      break;
    case ClockThread::State::kOutside:
      // It waits outside the clock (it began before virtual time did): it
      // runs from now on, and its next Park returns at once.
      thread.state = ClockThread::State::kRunning;
      ++core.running;
      thread.permit = true;
      break;
    case ClockThread::State::kRunning:
      // The permit is a flag and not a count: two Unparks of a running thread let only one Park
      // return early.
      thread.permit = true;
      break;
    case ClockThread::State::kEnded:
      break;
  }
}

}  // namespace clock

// Must come before ParkVirtual: a notification between the two then finds the thread listed and
// leaves it a permit, so the wake-up is not lost. CurrentThread is called before waitersMutex_ is
// taken; where both locks are held, the clock's mutex comes second.
ClockThread* ClockCondition::JoinWaiters() {
  ClockThread& me = clock::CurrentThread();
  std::lock_guard<std::mutex> hold(waitersMutex_);
  waiters_.push_back(&me);
  return &me;
}

void ClockCondition::ParkVirtual(TimePoint deadline) { clock::Park(deadline, "a machine condition", this); }

// After a timeout the thread is still listed; after UnparkWaiters it is already gone, hence the
// test.
void ClockCondition::LeaveWaiters(ClockThread* me) {
  std::lock_guard<std::mutex> hold(waitersMutex_);
  auto found = std::find(waiters_.begin(), waiters_.end(), me);
  if (found != waiters_.end()) waiters_.erase(found);
}

void* ClockCondition::JoinFiberWaiters() {
  fibers::Fiber* me = fibers::Current();
  std::lock_guard<std::mutex> hold(waitersMutex_);
  fiberWaiters_.push_back(me);
  // Mirrors whether the fiber list has entries, and is updated under the mutex at each change to
  // the list.
  hasFiberWaiters_.store(true, std::memory_order_release);
  return me;
}

void ClockCondition::ParkAsFiber(TimePoint deadline) { fibers::Park(deadline, "a machine condition", this); }

void ClockCondition::LeaveFiberWaiters(void* me) {
  std::lock_guard<std::mutex> hold(waitersMutex_);
  auto found = std::find(fiberWaiters_.begin(), fiberWaiters_.end(), me);
  if (found != fiberWaiters_.end()) fiberWaiters_.erase(found);
  hasFiberWaiters_.store(!fiberWaiters_.empty(), std::memory_order_release);
}

void ClockCondition::UnparkFiberWaiters() {
  std::lock_guard<std::mutex> hold(waitersMutex_);
  for (void* waiter : fiberWaiters_) fibers::Unpark(*static_cast<fibers::Fiber*>(waiter));
  fiberWaiters_.clear();
  hasFiberWaiters_.store(false, std::memory_order_release);
}

// Holding waitersMutex_ throughout keeps a woken thread from getting past LeaveWaiters while the
// loop still uses the list. Clearing it means each wait is notified at most once.
void ClockCondition::UnparkWaiters() {
  std::lock_guard<std::mutex> hold(waitersMutex_);
  for (ClockThread* waiter : waiters_) clock::Unpark(*waiter);
  waiters_.clear();
}

}  // namespace machine
