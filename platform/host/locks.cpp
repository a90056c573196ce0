#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "machine/clock.h"
#include "platform/host/resources.h"
#include "platform/kernel.h"

namespace kernel {
namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(Lock::storage), "a pthread mutex fits the lock's storage");
static_assert(alignof(pthread_mutex_t) <= alignof(Lock), "the lock's storage is aligned for a pthread mutex");

pthread_mutex_t* MutexOf(Lock* lock) { return reinterpret_cast<pthread_mutex_t*>(lock->storage); }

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

void EnterLockInVirtualTime(Lock* lock) {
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

// Initialising cannot fail on the platform, so failure injection does not
// apply to locks; they are counted all the same.
void InitialiseLock(Lock* lock) {
  if (lock == nullptr) return;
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
  pthread_mutex_destroy(MutexOf(lock));
  host::CountReleased(host::ResourceKind::Lock);
}

void EnterLock(Lock* lock) {
  if (machine::VirtualClockOn()) {
    EnterLockInVirtualTime(lock);
  } else {
    pthread_mutex_lock(MutexOf(lock));
  }
}

void LeaveLock(Lock* lock) {
  pthread_mutex_unlock(MutexOf(lock));
  if (machine::VirtualClockOn()) WakeLockWaiters(lock);
}

}  // namespace kernel
