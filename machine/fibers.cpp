#include "machine/fibers.h"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "machine/clock.h"
#include "machine/machine_lock.h"
#include "machine/realtime.h"
#include "machine/sim_choices.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MACHINE_FIBERS_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define MACHINE_FIBERS_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(MACHINE_FIBERS_ASAN)
#define MACHINE_FIBERS_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(MACHINE_FIBERS_TSAN)
#define MACHINE_FIBERS_TSAN 1
#endif
#if defined(MACHINE_FIBERS_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace machine {

namespace ctx = boost::context;

namespace {

std::atomic<int> chosenMode{-1};

SchedulerMode ModeFromEnvironment() {
  SchedulerMode mode = SchedulerMode::kFibers;
#if defined(MACHINE_FIBERS_TSAN)
  // The thread sanitizer follows host threads, not fibers.
  mode = SchedulerMode::kThreads;
#endif
#if !defined(MACHINE_FIBERS_TSAN)
  if (const char* text = std::getenv("COMPORT_SCHEDULER")) {
    SchedulerMode parsed;
    if (ParseSchedulerMode(text, &parsed)) {
      mode = parsed;
    } else if (*text != '\0') {
      std::fprintf(stderr, "machine: COMPORT_SCHEDULER=%s is neither threads nor fibers; using %s\n", text,
                   SchedulerModeName(mode));
    }
  }
#endif
  return mode;
}

}  // namespace

SchedulerMode CurrentSchedulerMode() {
  int mode = chosenMode.load(std::memory_order_relaxed);
  if (mode < 0) {
    int expected = -1;
    chosenMode.compare_exchange_strong(expected, static_cast<int>(ModeFromEnvironment()));
    mode = chosenMode.load();
  }
  return static_cast<SchedulerMode>(mode);
}

void SetSchedulerMode([[maybe_unused]] SchedulerMode mode) {
#if defined(MACHINE_FIBERS_TSAN)
  mode = SchedulerMode::kThreads;
#endif
  chosenMode.store(static_cast<int>(mode));
}

bool FibersOn() { return CurrentSchedulerMode() == SchedulerMode::kFibers; }

const char* SchedulerModeName(SchedulerMode mode) { return mode == SchedulerMode::kFibers ? "fibers" : "threads"; }

bool ParseSchedulerMode(const std::string& text, SchedulerMode* mode) {
  if (text == "fibers") {
    *mode = SchedulerMode::kFibers;
  } else if (text == "threads") {
    *mode = SchedulerMode::kThreads;
  } else {
    return false;
  }
  return true;
}

namespace fibers {
namespace {

std::uint32_t NextFiberId() {
  static std::atomic<std::uint32_t> next{0x80000000u};
  return next.fetch_add(1);
}

}  // namespace

class Fiber {
 public:
  enum class State { kNew, kReady, kRunning, kParked, kEnded };

  Fiber(std::string name, int priority, std::function<void()> body, bool service)
      : name(std::move(name)), basePriority(priority), priority(priority), priorityNow(priority), service(service),
        body(std::move(body)) {}

  const std::string name;
  const std::uint32_t id = NextFiberId();
  // All below guarded by the machine's mutex, except where noted.
  int basePriority;
  int priority;  // basePriority, or a boost while it is more urgent
  // A copy of priority, written with it, for Priority's readers: a lock's
  // enter and leave ask for it, and need not take the machine's mutex.
  std::atomic<int> priorityNow{0};
  bool boosted = false;
  int boostPriority = 0;
  const bool service;
  std::function<void()> body;  // the machine thread's alone
  State state = State::kNew;
  bool permit = false;
  bool unparked = false;
  bool slicing = false;  // in PreemptionPointSeeded's sleep: only its timer ends it
  std::uint64_t readySeq = 0;
  TimePoint deadline = TimePoint::max();
  std::multimap<TimePoint, Fiber*>::iterator timer;
  bool timed = false;
  const char* what = nullptr;
  const void* object = nullptr;
  // The fiber's own stack while it is not running (the machine thread's alone).
  ctx::fiber context;
  ctx::fiber toScheduler;  // while it runs: where it switches back to
  void* slots[static_cast<int>(Slot::kCount)] = {};  // only the fiber itself
  std::vector<std::function<void()>> atExit;          // only the fiber itself
#if defined(MACHINE_FIBERS_ASAN)
  const void* stackBottom = nullptr;
  std::size_t stackSize = 0;
  void* fakeStack = nullptr;
#endif
};

namespace {

#if defined(MACHINE_FIBERS_ASAN)
constexpr std::size_t kStackSize = 1024 * 1024;
#else
constexpr std::size_t kStackSize = 256 * 1024;
#endif

using ReadyKey = std::tuple<int, std::uint64_t, Fiber*>;
constexpr int kNoneReady = std::numeric_limits<int>::max();

struct Machine {
  std::mutex mutex;
  std::condition_variable wake;  // the machine thread's idle wait, with mutex
  std::set<ReadyKey> ready;      // guarded by mutex
  // The priority of ready's most urgent fiber (kNoneReady when it is empty),
  // written with it, for YieldIfMoreUrgentReady's look without the mutex.
  std::atomic<int> urgentReady{kNoneReady};
  // Calls from outside waiting for the machine to have nothing ready (the
  // virtual clock): they then start at the same point of every run.
  std::deque<Fiber*> admissions;  // guarded by mutex
  std::multimap<TimePoint, Fiber*> timers;  // guarded by mutex
  std::vector<FiberRef> alive;   // guarded by mutex
  std::uint64_t nextSeq = 0;     // guarded by mutex
  bool sleeping = false;         // guarded by mutex: in its idle wait
  bool started = false;          // guarded by mutex
  ClockThreadRef clockThread;    // set before the thread starts
  // The machine thread's id, which it stores itself before it runs a fiber;
  // read without the mutex by every question "am I on the machine?".
  std::atomic<std::thread::id> threadId{};
#if defined(MACHINE_FIBERS_ASAN)
  const void* mainStackBottom = nullptr;
  std::size_t mainStackSize = 0;
  void* mainFakeStack = nullptr;
#endif
};

// Expects the mutex held, after every change to ready.
void NoteReadyLocked(Machine& machine) {
  machine.urgentReady.store(machine.ready.empty() ? kNoneReady : std::get<0>(*machine.ready.begin()),
                            std::memory_order_relaxed);
}

// Never destroyed: fibers may still run while the process exits.
Machine& TheMachine() {
  static Machine* const machine = new Machine;
  return *machine;
}

// Expects the machine's mutex held.
void MakeReadyLocked(Machine& machine, Fiber& fiber) {
  if (fiber.timed) {
    machine.timers.erase(fiber.timer);
    fiber.timed = false;
  }
  fiber.state = Fiber::State::kReady;
  fiber.readySeq = machine.nextSeq++;
  machine.ready.emplace(fiber.priority, fiber.readySeq, &fiber);
  NoteReadyLocked(machine);
}

// Expects the machine's mutex held: changes a fiber's urgency where it waits.
void Reprioritise(Machine& machine, Fiber& fiber) {
  const int wanted = fiber.boosted ? std::min(fiber.basePriority, fiber.boostPriority) : fiber.basePriority;
  if (wanted == fiber.priority) return;
  if (fiber.state == Fiber::State::kReady) {
    machine.ready.erase(ReadyKey{fiber.priority, fiber.readySeq, &fiber});
    fiber.priority = wanted;
    machine.ready.emplace(fiber.priority, fiber.readySeq, &fiber);
    NoteReadyLocked(machine);
  } else {
    fiber.priority = wanted;
  }
  fiber.priorityNow.store(wanted, std::memory_order_relaxed);
}

// Wakes the machine thread from its idle wait; expects the mutex held.
void NudgeLocked(Machine& machine) {
  if (std::this_thread::get_id() == machine.threadId.load(std::memory_order_relaxed)) return;
  if (VirtualClockOn()) {
    if (machine.clockThread) clock::Unpark(*machine.clockThread);
  }
  if (machine.sleeping) machine.wake.notify_one();
}

void ExpireTimersLocked(Machine& machine) {
  if (machine.timers.empty()) return;
  const TimePoint now = MachineClock::now();
  while (!machine.timers.empty() && machine.timers.begin()->first <= now) {
    Fiber& fiber = *machine.timers.begin()->second;
    fiber.unparked = false;
    MakeReadyLocked(machine, fiber);
  }
}

void RestAwhile(Machine& machine, std::unique_lock<std::mutex>& lock);

std::string DescribeWaitsLocked(Machine& machine) {
  std::ostringstream text;
  for (const FiberRef& fiber : machine.alive) {
    if (fiber->state != Fiber::State::kParked) continue;
    text << "    fiber " << fiber->name << " waits on " << (fiber->what != nullptr ? fiber->what : "something");
    if (fiber->object != nullptr) text << " " << fiber->object;
    text << (fiber->timed ? " with a timeout\n" : " without a timeout\n");
  }
  return text.str();
}

std::string DescribeWaits() {
  Machine& machine = TheMachine();
  std::unique_lock<std::mutex> lock(machine.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return "    (the fibers' waits could not be read)\n";
  return DescribeWaitsLocked(machine);
}

// The machine thread, between fibers, with the mutex held through `lock`.
// It gives the run token up while it rests, so that a thread outside the
// machine can take the machine's locks; the token comes before the mutex.
void IdleWait(Machine& machine, std::unique_lock<std::mutex>& lock) {
  run_token::GiveUpForIdle();
  RestAwhile(machine, lock);
  lock.unlock();
  run_token::TakeForMachineThread();
  lock.lock();
}

void RestAwhile(Machine& machine, std::unique_lock<std::mutex>& lock) {
  const TimePoint earliest = machine.timers.empty() ? TimePoint::max() : machine.timers.begin()->first;
  if (VirtualClockOn()) {
    // The machine rests when only its service fibers wait for ever; with a
    // platform thread waiting too, a clock with nothing due is a deadlock.
    bool onlyService = true;
    for (const FiberRef& fiber : machine.alive) {
      if (!fiber->service && fiber->state == Fiber::State::kParked) onlyService = false;
    }
    clock::SetRole(*machine.clockThread,
                   onlyService ? clock::ThreadRole::kService : clock::ThreadRole::kWorker);
    machine.sleeping = true;
    lock.unlock();
    clock::Park(earliest, "its fibers", nullptr);
    lock.lock();
    machine.sleeping = false;
    return;
  }
  machine.sleeping = true;
  if (earliest == TimePoint::max()) {
    machine.wake.wait(lock);
  } else {
    machine.wake.wait_until(lock, earliest);
  }
  machine.sleeping = false;
}

void SwitchIntoFiber(Machine& machine, Fiber& fiber) {
#if defined(MACHINE_FIBERS_ASAN)
  __sanitizer_start_switch_fiber(&machine.mainFakeStack, fiber.stackBottom, fiber.stackSize);
#endif
  fiber.context = std::move(fiber.context).resume();
#if defined(MACHINE_FIBERS_ASAN)
  __sanitizer_finish_switch_fiber(machine.mainFakeStack, nullptr, nullptr);
#else
  (void)machine;
#endif
}

// In the fiber, each time it runs again.
void ArrivedInFiber([[maybe_unused]] Machine& machine, [[maybe_unused]] Fiber& fiber) {
#if defined(MACHINE_FIBERS_ASAN)
  __sanitizer_finish_switch_fiber(fiber.fakeStack, &machine.mainStackBottom, &machine.mainStackSize);
#endif
}

void SwitchOutOfFiber(Machine& machine, Fiber& fiber) {
  if (lock_order::kChecking) lock_order::AssertNoneHeld("a fiber gives the machine thread up");
#if defined(MACHINE_FIBERS_ASAN)
  __sanitizer_start_switch_fiber(&fiber.fakeStack, machine.mainStackBottom, machine.mainStackSize);
#endif
  fiber.toScheduler = std::move(fiber.toScheduler).resume();
  ArrivedInFiber(machine, fiber);
}

// Stacks of ended fibers, kept for the next ones: a call into the machine
// from outside is a fiber of its own, and mapping a guarded stack for each
// would cost more than the call. Touched only on the machine thread.
constexpr std::size_t kCachedStacks = 64;
#if defined(MACHINE_FIBERS_ASAN)
constexpr bool kReuseStacks = false;
#else
constexpr bool kReuseStacks = true;
#endif
std::vector<ctx::stack_context>& CachedStacks() {
  static std::vector<ctx::stack_context>* const stacks = new std::vector<ctx::stack_context>;
  return *stacks;
}

// A stack allocator that tells the fiber where its stack is.
struct FiberStack {
  ctx::protected_fixedsize_stack inner{kStackSize};
  Fiber* fiber;
  ctx::stack_context allocate() {
    ctx::stack_context stack;
    // The address sanitizer's record of a stack does not survive its reuse.
    if (!kReuseStacks || CachedStacks().empty()) {
      stack = inner.allocate();
    } else {
      stack = CachedStacks().back();
      CachedStacks().pop_back();
    }
#if defined(MACHINE_FIBERS_ASAN)
    fiber->stackBottom = static_cast<char*>(stack.sp) - stack.size;
    fiber->stackSize = stack.size;
#endif
    return stack;
  }
  void deallocate(ctx::stack_context& stack) noexcept {
    if (kReuseStacks && CachedStacks().size() < kCachedStacks) {
      CachedStacks().push_back(stack);
      return;
    }
    inner.deallocate(stack);
  }
};

void CreateContext(Machine& machine, Fiber& fiber) {
  fiber.context = ctx::fiber(std::allocator_arg, FiberStack{ctx::protected_fixedsize_stack(kStackSize), &fiber},
                             [&machine, &fiber](ctx::fiber&& scheduler) {
                               fiber.toScheduler = std::move(scheduler);
                               ArrivedInFiber(machine, fiber);
                               fiber.body();
                               fiber.body = nullptr;
                               for (auto& action : fiber.atExit) action();
                               fiber.atExit.clear();
#if defined(MACHINE_FIBERS_ASAN)
                               __sanitizer_start_switch_fiber(nullptr, machine.mainStackBottom,
                                                              machine.mainStackSize);
#endif
                               return std::move(fiber.toScheduler);
                             });
}

// Seeded: which of the ready fibers of the most urgent priority runs, as a
// kernel may pick any of them. Expects the mutex held and one ready.
std::set<ReadyKey>::iterator PickAmongEquals(Machine& machine) {
  const int urgent = std::get<0>(*machine.ready.begin());
  std::size_t equals = 0;
  for (auto it = machine.ready.begin(); it != machine.ready.end() && std::get<0>(*it) == urgent; ++it) ++equals;
  return std::next(machine.ready.begin(), static_cast<std::ptrdiff_t>(sim_choices::Pick(equals)));
}

void RunMachine(Machine& machine) {
  run_token::TakeForMachineThread();
  std::unique_lock<std::mutex> lock(machine.mutex);
  for (;;) {
    ExpireTimersLocked(machine);
    if (machine.ready.empty() && !machine.admissions.empty()) {
      MakeReadyLocked(machine, *machine.admissions.front());
      machine.admissions.pop_front();
    }
    if (machine.ready.empty()) {
      IdleWait(machine, lock);
      continue;
    }
    auto next = machine.ready.begin();
    if (sim_choices::On()) next = PickAmongEquals(machine);
    Fiber* fiber = std::get<2>(*next);
    machine.ready.erase(next);
    NoteReadyLocked(machine);
    fiber->state = Fiber::State::kRunning;
    FiberRef keep;
    if (!fiber->context) {
      lock.unlock();
      CreateContext(machine, *fiber);
    } else {
      lock.unlock();
    }
    detail::runningFiber = fiber;
    detail::runningSlots = fiber->slots;
    SwitchIntoFiber(machine, *fiber);
    detail::runningSlots = nullptr;
    detail::runningFiber = nullptr;
    lock.lock();
    if (!fiber->context) {
      // It returned: its stack is gone.
      fiber->state = Fiber::State::kEnded;
      if (fiber->timed) {
        machine.timers.erase(fiber->timer);
        fiber->timed = false;
      }
      for (auto it = machine.alive.begin(); it != machine.alive.end(); ++it) {
        if (it->get() == fiber) {
          keep = std::move(*it);
          machine.alive.erase(it);
          break;
        }
      }
      // The last reference may be ours: release it without the lock.
      lock.unlock();
      keep.reset();
      lock.lock();
    }
  }
}

void StartLocked(Machine& machine) {
  if (machine.started) return;
  machine.started = true;
  machine.clockThread = clock::NewThread("the machine thread", clock::ThreadRole::kService);
  std::thread thread([&machine] {
    machine.threadId.store(std::this_thread::get_id(), std::memory_order_release);
    // It does the machine's interrupt work, so it runs in that class.
    realtime::EnterInterruptWork();
    clock::AdoptThread(machine.clockThread);
    RunMachine(machine);
  });
  thread.detach();
  clock::SetDeadlockDetail(&DescribeWaits);
}

}  // namespace

namespace {

FiberRef SpawnFiber(std::string name, int priority, std::function<void()> body, bool service, bool whenQuiet) {
  auto fiber = std::make_shared<Fiber>(std::move(name), priority, std::move(body), service);
  Machine& machine = TheMachine();
  std::lock_guard<std::mutex> lock(machine.mutex);
  StartLocked(machine);
  machine.alive.push_back(fiber);
  if (whenQuiet) {
    machine.admissions.push_back(fiber.get());
  } else {
    MakeReadyLocked(machine, *fiber);
  }
  NudgeLocked(machine);
  return fiber;
}

}  // namespace

// On the virtual clock a fiber started from outside the machine joins once
// the machine has nothing ready, so that where it lands does not depend on
// how far the host had got.
FiberRef Spawn(std::string name, int priority, std::function<void()> body, bool service) {
  return SpawnFiber(std::move(name), priority, std::move(body), service, VirtualClockOn() && !OnMachineThread());
}

FiberRef CurrentRef() {
  Fiber* fiber = Current();
  if (fiber == nullptr) return nullptr;
  Machine& machine = TheMachine();
  std::lock_guard<std::mutex> lock(machine.mutex);
  for (const FiberRef& candidate : machine.alive) {
    if (candidate.get() == fiber) return candidate;
  }
  return nullptr;
}

bool InFiber() { return Current() != nullptr; }

bool OnMachineThread() {
  Machine& machine = TheMachine();
  return std::this_thread::get_id() == machine.threadId.load(std::memory_order_acquire);
}

bool Park(TimePoint deadline, const char* what, const void* object) {
  Fiber* self = Current();
  if (self == nullptr) std::abort();  // a host thread cannot park as a fiber
  Machine& machine = TheMachine();
  {
    std::lock_guard<std::mutex> lock(machine.mutex);
    if (self->permit) {
      self->permit = false;
      return true;
    }
    if (deadline != TimePoint::max() && deadline <= MachineClock::now()) return false;
    self->state = Fiber::State::kParked;
    self->unparked = false;
    self->deadline = deadline;
    self->what = what;
    self->object = object;
    if (deadline != TimePoint::max()) {
      self->timer = machine.timers.emplace(deadline, self);
      self->timed = true;
    }
  }
  SwitchOutOfFiber(machine, *self);
  return self->unparked;
}

void Unpark(Fiber& fiber) {
  Machine& machine = TheMachine();
  std::lock_guard<std::mutex> lock(machine.mutex);
  switch (fiber.state) {
    case Fiber::State::kParked:
      if (fiber.slicing) {
        fiber.permit = true;  // for the wait it meant to end
        break;
      }
      fiber.unparked = true;
      MakeReadyLocked(machine, fiber);
      NudgeLocked(machine);
      break;
    case Fiber::State::kNew:
    case Fiber::State::kReady:
    case Fiber::State::kRunning:
      fiber.permit = true;
      break;
    case Fiber::State::kEnded:
      break;
  }
}

void Yield() {
  Fiber* self = Current();
  if (self == nullptr) {
    std::this_thread::yield();
    return;
  }
  Machine& machine = TheMachine();
  {
    std::lock_guard<std::mutex> lock(machine.mutex);
    ExpireTimersLocked(machine);
    if (machine.ready.empty()) return;
    MakeReadyLocked(machine, *self);
  }
  SwitchOutOfFiber(machine, *self);
}

void YieldIfMoreUrgentReady() {
  Fiber* self = Current();
  if (self == nullptr) return;
  Machine& machine = TheMachine();
  // Nothing more urgent or as urgent ready: the common answer, without the
  // mutex. The machine thread's own changes to ready are all seen here; one
  // that a host thread makes at this moment may as well come a moment later.
  if (machine.urgentReady.load(std::memory_order_relaxed) > self->priorityNow.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard<std::mutex> lock(machine.mutex);
    if (machine.ready.empty()) return;
    const int urgent = std::get<0>(*machine.ready.begin());
    // Seeded, an equally urgent one may take over here too, as at the end
    // of a time slice.
    if (urgent > self->priority || (urgent == self->priority && !sim_choices::Chance(1, 4))) return;
    MakeReadyLocked(machine, *self);
  }
  SwitchOutOfFiber(machine, *self);
}

void PreemptionPointSeeded() {
  Fiber* self = Current();
  if (self == nullptr || self->service) return;  // interrupt work is never a thread's to preempt
  constexpr auto kMostCodeTime = std::chrono::microseconds(30);
  if (!sim_choices::Chance(1, 4)) {
    YieldIfMoreUrgentReady();
    return;
  }
  Machine& machine = TheMachine();
  {
    std::lock_guard<std::mutex> lock(machine.mutex);
    self->state = Fiber::State::kParked;
    self->slicing = true;
    self->what = "the time its code took";
    self->object = nullptr;
    self->deadline = MachineClock::now() + std::chrono::nanoseconds(1) +
                     std::chrono::duration_cast<MachineClock::duration>(sim_choices::Within(kMostCodeTime));
    self->timer = machine.timers.emplace(self->deadline, self);
    self->timed = true;
  }
  SwitchOutOfFiber(machine, *self);
  std::lock_guard<std::mutex> lock(machine.mutex);
  self->slicing = false;
}

void SetPriority(Fiber& fiber, int priority) {
  Machine& machine = TheMachine();
  std::lock_guard<std::mutex> lock(machine.mutex);
  fiber.basePriority = priority;
  Reprioritise(machine, fiber);
}

int Priority(const Fiber& fiber) { return fiber.priorityNow.load(std::memory_order_relaxed); }

void Boost(Fiber& fiber, int priority) {
  Machine& machine = TheMachine();
  std::lock_guard<std::mutex> lock(machine.mutex);
  if (fiber.boosted && fiber.boostPriority <= priority) return;
  fiber.boosted = true;
  fiber.boostPriority = priority;
  Reprioritise(machine, fiber);
}

void Unboost(Fiber& fiber) {
  Machine& machine = TheMachine();
  std::lock_guard<std::mutex> lock(machine.mutex);
  if (!fiber.boosted) return;
  fiber.boosted = false;
  Reprioritise(machine, fiber);
}

std::uint32_t Id(const Fiber& fiber) { return fiber.id; }

void RunOnMachineThread(const std::function<void()>& call, int priority) {
  if (!FibersOn() || InFiber()) {
    call();
    return;
  }
  // The machine thread could not run the call while this thread held the
  // run token for a lock of the machine.
  if (run_token::Held()) {
    std::fprintf(stderr, "machine: a thread outside the machine calls into it while holding a machine lock\n");
    std::abort();
  }
  struct Done {
    std::mutex mutex;
    ClockCondition ended;
    bool finished = false;  // guarded by mutex
  };
  auto done = std::make_shared<Done>();
  Spawn("a call into the machine", priority, [done, &call] {
    call();
    std::lock_guard<std::mutex> lock(done->mutex);
    done->finished = true;
    done->ended.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->mutex);
  done->ended.wait(lock, [&] { return done->finished; });
}

void NudgeMachineThread() {
  Machine& machine = TheMachine();
  std::lock_guard<std::mutex> lock(machine.mutex);
  if (!machine.started) return;
  if (machine.sleeping) machine.wake.notify_one();
}

void AtFiberExit(std::function<void()> action) {
  Fiber* self = Current();
  if (self == nullptr) return;
  self->atExit.push_back(std::move(action));
}

}  // namespace fibers
}  // namespace machine
