// Holds a kernel lock for a scope. A thread that is terminated while it holds
// one (the host ends threads by unwinding their stacks) thus releases it.
#pragma once

#include "platform/kernel.h"

class ScopedLock {
 public:
  explicit ScopedLock(kernel::Lock* lock) : lock(lock) { kernel::EnterLock(lock); }
  ~ScopedLock() { kernel::LeaveLock(lock); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  kernel::Lock* lock;
};
