// The machine thread: in the fiber mode every thread of the machine (the
// platform's threads, the interrupt controller's delivery, each model's
// timer) is a stackful fiber on one host thread, so that an interrupt costs a
// few fiber switches instead of kernel hand-offs between host threads.
//
// Scheduling is the platform's: the most urgent ready fiber runs (priority 0
// is the most urgent; the machine's own service fibers run ahead of every
// platform thread), equal priorities take turns in the order they became
// ready, and a fiber gives up the host thread only when it parks, yields or
// ends. So a fiber never switches while it holds a host mutex: every caller
// of Park releases its own mutexes first.
//
// The machine thread runs fibers until none is ready, then sleeps once until
// the earliest deadline of a parked fiber or until a host thread outside the
// machine makes one ready; on the virtual clock it parks on the clock
// instead, which jumps when every thread of the machine waits.
//
// The threads mode keeps one host thread per thread of the machine, for real
// parallelism and the thread sanitizer.
//
// Lock order: the scheduler's mutex is a leaf below every other lock of the
// machine except the clock's, which it may take (Unpark of the machine thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "machine/sim_choices.h"

namespace machine {

enum class SchedulerMode { kThreads, kFibers };

// From the COMPORT_SCHEDULER environment variable ("threads" or "fibers") at
// first use; fibers by default. The thread-sanitizer build, which follows
// host threads and not fibers, runs threads only.
SchedulerMode CurrentSchedulerMode();
// Choose before anything of the machine exists (no fiber alive).
void SetSchedulerMode(SchedulerMode mode);
bool FibersOn();
const char* SchedulerModeName(SchedulerMode mode);
// "threads" or "fibers"; false for anything else.
bool ParseSchedulerMode(const std::string& text, SchedulerMode* mode);

namespace fibers {

class Fiber;
using FiberRef = std::shared_ptr<Fiber>;
using TimePoint = std::chrono::steady_clock::time_point;

// The machine's own fibers (timers, interrupt delivery) run ahead of every
// platform thread, whose priorities are 0..255.
constexpr int kServicePriority = -1;

// Starts a fiber on the machine thread, which starts with the first one.
// Any host thread may call it; the fiber runs once the machine thread picks
// it. `service`: it only ever waits for work, so that its waiting forever is
// the machine at rest, not a deadlock.
FiberRef Spawn(std::string name, int priority, std::function<void()> body, bool service = false);

enum class Slot { kLastError, kParker, kPlatformThread, kDeliversRaised, kBlockingCalls, kCount };

namespace detail {
// Set only on the machine thread, around each fiber it runs, so that every
// other thread reads its own values without asking which thread it is (a
// question of nearly every platform call).
inline thread_local Fiber* runningFiber = nullptr;
inline thread_local void* hostSlots[static_cast<int>(Slot::kCount)] = {};
inline thread_local void** runningSlots = nullptr;  // the running fiber's
}  // namespace detail

// The calling fiber; null on any host thread outside the machine (and on the
// machine thread between fibers).
inline Fiber* Current() { return detail::runningFiber; }
FiberRef CurrentRef();
bool InFiber();

// Parks the calling fiber until Unpark or until the machine's clock reaches
// `deadline` (TimePoint::max(): none). True when unparked, false at the
// deadline. An Unpark that finds the fiber not parked is kept and ends its
// next Park at once. Call only in a fiber, with no host mutex held.
bool Park(TimePoint deadline, const char* what, const void* object);
// Any host thread; a fiber that has ended is left alone.
void Unpark(Fiber& fiber);
// Lets ready fibers of the same priority run first.
void Yield();
// Yields when a fiber more urgent than the caller is ready: the platform's
// calls that can make one ready end with this.
void YieldIfMoreUrgentReady();
// Seeded runs only (sim_choices.h), at a register access or a lock's entry
// of a platform thread: the code since the last such point may have taken a
// little time, in which the line moves on and interrupts come (the fiber
// sleeps up to 30 us of the machine's time, which no Unpark cuts short), or
// a time slice ends for a more urgent or equally urgent ready
// fiber. Nothing without a seed, nothing for the machine's service fibers.
void PreemptionPointSeeded();
inline void PreemptionPoint() {
  if (sim_choices::On()) PreemptionPointSeeded();
}

void SetPriority(Fiber& fiber, int priority);
int Priority(const Fiber& fiber);
// Runs the fiber at `priority` or more urgently until Unboost (priority
// inheritance: a fiber holding a lock that a more urgent one waits for).
void Boost(Fiber& fiber, int priority);
void Unboost(Fiber& fiber);
// A thread id of its own, far above the host's thread ids.
std::uint32_t Id(const Fiber& fiber);

// Runs `call` on a fiber of the machine thread at `priority` and waits for
// its end: a host thread outside the machine calls into it as a program
// calls into a kernel, one hand-off each way, however often the call waits
// inside. In a fiber, or in the threads mode, it runs at once.
void RunOnMachineThread(const std::function<void()>& call, int priority);

// One word per fiber for each of the platform's per-thread values (Slot
// above); outside a fiber the calling host thread's own word.
inline void*& Local(Slot slot) {
  void** const slots = detail::runningSlots;
  return (slots != nullptr ? slots : detail::hostSlots)[static_cast<int>(slot)];
}

// Runs `action` on the calling fiber when its body has returned (nothing
// outside a fiber).
void AtFiberExit(std::function<void()> action);
// Wakes the machine thread's idle wait so that it looks at the clock again
// (after a change of the clock's mode).
void NudgeMachineThread();

// True on the machine thread itself (in a fiber or between fibers).
bool OnMachineThread();

}  // namespace fibers
}  // namespace machine
