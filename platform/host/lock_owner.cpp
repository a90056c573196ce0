// Which thread holds a kernel lock: the question lock assertions ask.
#include <pthread.h>
#include <unistd.h>

#include "platform/host/host_kernel.h"
#include "platform/kernel.h"

namespace host {

// The kernel's locks are recursive glibc mutexes, which record their owner's
// thread id; the owner field is only ever written by the owning thread for
// itself, so a thread reading its own id there cannot be mistaken.
bool LockHeldByCaller(kernel::Lock* lock) {
  if (lock == nullptr) return false;
  bool held = false;
  if (FiberLockHolder(lock, &held)) return held;
  auto* mutex = reinterpret_cast<pthread_mutex_t*>(lock->storage);
  // Asked at every call of a checked table: the id is read once per thread.
  thread_local const pid_t self = gettid();
  return __atomic_load_n(&mutex->__data.__owner, __ATOMIC_RELAXED) == self;
}

}  // namespace host
