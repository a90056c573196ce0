#include <pthread.h>

#include "platform/host/resources.h"
#include "platform/kernel.h"

namespace kernel {
namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(Lock::storage), "a pthread mutex fits the lock's storage");
static_assert(alignof(pthread_mutex_t) <= alignof(Lock), "the lock's storage is aligned for a pthread mutex");

pthread_mutex_t* MutexOf(Lock* lock) { return reinterpret_cast<pthread_mutex_t*>(lock->storage); }

}  // namespace

// Initialising cannot fail on the platform, so failure injection does not
// apply to locks; they are counted all the same.
void InitialiseLock(Lock* lock) {
  if (lock == nullptr) return;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(new (lock->storage) pthread_mutex_t, &attributes);
  pthread_mutexattr_destroy(&attributes);
  host::CountCreated(host::ResourceKind::Lock);
}

void DeleteLock(Lock* lock) {
  if (lock == nullptr) return;
  pthread_mutex_destroy(MutexOf(lock));
  host::CountReleased(host::ResourceKind::Lock);
}

void EnterLock(Lock* lock) { pthread_mutex_lock(MutexOf(lock)); }

void LeaveLock(Lock* lock) { pthread_mutex_unlock(MutexOf(lock)); }

}  // namespace kernel
