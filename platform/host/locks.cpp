#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "machine/clock.h"
#include "machine/fibers.h"
#include "machine/machine_lock.h"
#include "platform/host/kernel_objects.h"
#include "platform/host/resources.h"
#include "platform/kernel.h"

namespace kernel {
namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(Lock::storage), "a pthread mutex fits the lock's storage");
static_assert(alignof(pthread_mutex_t) <= alignof(Lock), "the lock's storage is aligned for a pthread mutex");

pthread_mutex_t* MutexOf(Lock* lock) { return reinterpret_cast<pthread_mutex_t*>(lock->storage); }

// The fiber mode's lock: fibers of the machine thread share one host thread,
// so a host mutex cannot tell them apart. The owner is the holder's parker
// (a fiber's or a host thread's); a leave hands the lock straight to the
// most urgent waiter (the first of equals), and a fiber holding the lock runs
// at least as urgently as the most urgent fiber waiting for it.
//
// Its state belongs to the run token (machine/machine_lock.h): the machine
// thread holds the token all the while it runs fibers, so a fiber enters and
// leaves with no host mutex and no atomic read-modify-write; a host thread
// outside the machine (one that takes a lock without calling into the
// machine) takes the token for the moment it looks, and waits, if it must,
// without it.
constexpr unsigned char kFiberLockTag = 0xF1;
constexpr std::size_t kTagOffset = sizeof(Lock::storage) - 1;
constexpr int kHostThreadPriority = 256;  // a host thread outside the machine

struct LockWaiter {
  host::Parker* parker;
  int priority;
  bool granted = false;  // under the parker's mutex
};

struct FiberLock {
  // Under the token; atomic only for FiberLockHolder, which reads it without.
  std::atomic<host::Parker*> owner{nullptr};
  unsigned depth = 0;                // under the token
  bool ownerBoosted = false;         // under the token
  std::vector<LockWaiter*> waiters;  // under the token
};

// The caller's hold on the fiber locks' state: the token, which the machine
// thread already holds.
class StateHold {
 public:
  StateHold() : outside_(machine::lock_detail::tokenDepth == 0) {
    if (outside_) machine::run_token::TakeOutside();
  }
  ~StateHold() {
    if (outside_) machine::run_token::GiveBackOutside();
  }
  StateHold(const StateHold&) = delete;
  StateHold& operator=(const StateHold&) = delete;

 private:
  const bool outside_;
};

static_assert(sizeof(FiberLock*) <= kTagOffset, "a lock's storage holds its fiber lock's address and tag");

bool IsFiberLock(const Lock* lock) { return lock->storage[kTagOffset] == kFiberLockTag; }
FiberLock* FiberLockOf(Lock* lock) {
  FiberLock* state;
  std::memcpy(&state, lock->storage, sizeof state);
  return state;
}

int PriorityOf(const host::Parker& parker) {
  return parker.fiber ? machine::fibers::Priority(*parker.fiber) : kHostThreadPriority;
}

// Expects the state held: the owner runs as urgently as its most urgent waiter.
void BoostOwnerLocked(FiberLock& state) {
  host::Parker* owner = state.owner.load(std::memory_order_relaxed);
  if (owner == nullptr || !owner->fiber || state.waiters.empty()) return;
  int urgent = kHostThreadPriority;
  for (const LockWaiter* waiter : state.waiters) urgent = std::min(urgent, waiter->priority);
  if (urgent < machine::fibers::Priority(*owner->fiber)) {
    machine::fibers::Boost(*owner->fiber, urgent);
    state.ownerBoosted = true;
  }
}

// Expect the state held. The common cases, small enough to sit in EnterLock
// and LeaveLock for a fiber, which holds the token already.
inline bool TryEnterHeld(FiberLock& state, host::Parker& me) {
  host::Parker* const owner = state.owner.load(std::memory_order_relaxed);
  if (owner == nullptr) {
    state.owner.store(&me, std::memory_order_relaxed);
    state.depth = 1;
    return true;
  }
  if (owner == &me) {
    ++state.depth;
    return true;
  }
  return false;
}

inline bool TryLeaveHeld(FiberLock& state) {
  if (state.depth > 1) {
    --state.depth;
    return true;
  }
  if (state.ownerBoosted || !state.waiters.empty()) return false;
  state.owner.store(nullptr, std::memory_order_relaxed);
  state.depth = 0;
  return true;
}

__attribute__((noinline)) void EnterFiberLock(FiberLock& state, Lock* lock) {
  host::Parker& me = host::CurrentParker();
  LockWaiter waiter{&me, 0};
  {
    StateHold hold;
    if (TryEnterHeld(state, me)) return;
    waiter.priority = PriorityOf(me);
    state.waiters.push_back(&waiter);
    BoostOwnerLocked(state);
  }
  std::unique_lock<std::mutex> parked(me.mutex);
  host::ParkerWait(me, parked, INFINITE, [&] { return waiter.granted; }, "lock", lock);
}

// True when a more urgent fiber may now be ready.
__attribute__((noinline)) bool LeaveFiberLock(FiberLock& state) {
  StateHold hold;
  if (state.depth > 1) {
    --state.depth;
    return false;
  }
  if (state.ownerBoosted) {
    machine::fibers::Unboost(*state.owner.load(std::memory_order_relaxed)->fiber);
    state.ownerBoosted = false;
  }
  if (state.waiters.empty()) {
    state.owner.store(nullptr, std::memory_order_relaxed);
    state.depth = 0;
    return false;
  }
  auto next = state.waiters.begin();
  for (auto it = state.waiters.begin(); it != state.waiters.end(); ++it) {
    if ((*it)->priority < (*next)->priority) next = it;
  }
  LockWaiter* granted = *next;
  state.waiters.erase(next);
  state.owner.store(granted->parker, std::memory_order_relaxed);
  state.depth = 1;
  BoostOwnerLocked(state);
  std::lock_guard<std::mutex> parked(granted->parker->mutex);
  granted->granted = true;
  host::WakeParker(*granted->parker);
  return true;
}

// In virtual time a thread blocked on a lock must count as waiting, and the
// owner's release must count it as running again: it parks on the clock
// instead of blocking in the mutex. Every leave wakes the lock's waiters
// (the recursion depth is not visible); those that lose the race park again.
struct LockWaiters {
  std::mutex mutex;  // taken alone, before the clock's
  std::vector<std::pair<Lock*, machine::ClockThread*>> waiting;  // guarded by mutex
};

LockWaiters& Waiters() {
  static LockWaiters* const waiters = new LockWaiters;
  return *waiters;
}

__attribute__((noinline)) void EnterLockInVirtualTime(Lock* lock) {
  machine::clock::JoinCurrentThread();
  if (pthread_mutex_trylock(MutexOf(lock)) == 0) return;
  machine::ClockThread& me = machine::clock::CurrentThread();
  LockWaiters& waiters = Waiters();
  const std::pair<Lock*, machine::ClockThread*> entry{lock, &me};
  auto forget = [&] {
    std::lock_guard<std::mutex> hold(waiters.mutex);
    auto found = std::find(waiters.waiting.begin(), waiters.waiting.end(), entry);
    if (found != waiters.waiting.end()) waiters.waiting.erase(found);
  };
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(waiters.mutex);
      waiters.waiting.push_back(entry);
    }
    // After registering, so that a leave in between is not missed.
    if (pthread_mutex_trylock(MutexOf(lock)) == 0) break;
    if (!machine::VirtualClockOn()) {
      forget();
      pthread_mutex_lock(MutexOf(lock));
      return;
    }
    machine::clock::Park(machine::MachineClock::time_point::max(), "lock", lock);
    forget();
  }
  forget();
}

void WakeLockWaiters(Lock* lock) {
  LockWaiters& waiters = Waiters();
  std::lock_guard<std::mutex> hold(waiters.mutex);
  auto leaving = std::stable_partition(waiters.waiting.begin(), waiters.waiting.end(),
                                       [lock](const auto& entry) { return entry.first != lock; });
  for (auto it = leaving; it != waiters.waiting.end(); ++it) machine::clock::Unpark(*it->second);
  waiters.waiting.erase(leaving, waiters.waiting.end());
}

}  // namespace

}  // namespace kernel

namespace host {

bool FiberLockHolder(kernel::Lock* lock, bool* heldByCaller) {
  if (!kernel::IsFiberLock(lock)) return false;
  // Only the caller itself makes the owner its own parker or another's (a
  // grant to it comes while it waits), so it reads its answer without the token.
  kernel::FiberLock& state = *kernel::FiberLockOf(lock);
  *heldByCaller = state.owner.load(std::memory_order_relaxed) == &CurrentParker();
  return true;
}

}  // namespace host

namespace kernel {

// Initialising cannot fail on the platform, so failure injection does not
// apply to locks; they are counted all the same.
void InitialiseLock(Lock* lock) {
  if (lock == nullptr) return;
  lock->storage[kTagOffset] = 0;
  if (machine::FibersOn()) {
    FiberLock* state = new FiberLock;
    std::memcpy(lock->storage, &state, sizeof state);
    lock->storage[kTagOffset] = kFiberLockTag;
    host::CountCreated(host::ResourceKind::Lock);
    return;
  }
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  // The driver's interrupt thread (real time) and application threads
  // (normal class) share the driver's locks: an application thread holding
  // one runs at the waiting interrupt thread's priority until it leaves.
  pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(new (lock->storage) pthread_mutex_t, &attributes);
  pthread_mutexattr_destroy(&attributes);
  host::CountCreated(host::ResourceKind::Lock);
}

void DeleteLock(Lock* lock) {
  if (lock == nullptr) return;
  if (IsFiberLock(lock)) {
    delete FiberLockOf(lock);
    lock->storage[kTagOffset] = 0;
    host::CountReleased(host::ResourceKind::Lock);
    return;
  }
  pthread_mutex_destroy(MutexOf(lock));
  host::CountReleased(host::ResourceKind::Lock);
}

void EnterLock(Lock* lock) {
  // The platform's locks come before every lock of the machine.
  if (machine::lock_order::kChecking) machine::lock_order::AssertNoneHeld("a platform lock is taken");
  if (IsFiberLock(lock)) {
    machine::fibers::PreemptionPoint();  // seeded runs: a slice may end on the way in
    FiberLock& state = *FiberLockOf(lock);
    if (machine::lock_detail::tokenDepth > 0 && TryEnterHeld(state, host::CurrentParker())) return;
    EnterFiberLock(state, lock);
    return;
  }
  if (machine::VirtualClockOn()) {
    EnterLockInVirtualTime(lock);
  } else {
    pthread_mutex_lock(MutexOf(lock));
  }
}

namespace {

// Out of line, so that a fiber's short leave saves no registers for it.
__attribute__((noinline)) void LeaveHostLock(Lock* lock) {
  pthread_mutex_unlock(MutexOf(lock));
  if (machine::VirtualClockOn()) WakeLockWaiters(lock);
}

}  // namespace

void LeaveLock(Lock* lock) {
  if (IsFiberLock(lock)) {
    FiberLock& state = *FiberLockOf(lock);
    if (machine::lock_detail::tokenDepth > 0 && TryLeaveHeld(state)) return;
    if (LeaveFiberLock(state)) machine::fibers::YieldIfMoreUrgentReady();
    return;
  }
  LeaveHostLock(lock);
}

}  // namespace kernel
