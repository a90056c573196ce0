// The host's kernel objects behind HANDLEs: waitable events and threads, the
// handle table that maps handle values to them, and the per-thread parker that
// every wait point sleeps on.
//
// Lock order: a Waitable's mutex before a Parker's mutex; the handle table's
// mutex is taken alone. Nothing calls out of this layer with one of them held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "machine/clock.h"
#include "machine/fibers.h"
#include "platform/types.h"

namespace host {

// What a thread sleeps on in a wait point. Only its own thread waits on it;
// others wake it (WakeParker) to release it from a wait, to resume it or to
// terminate it.
struct Parker {
  std::mutex mutex;
  std::condition_variable wakeUp;
  bool terminateRequested = false;  // guarded by mutex
  DWORD suspendCount = 0;           // guarded by mutex
  machine::ClockThreadRef clockThread;  // its thread as the machine's clock sees it; set before any wait
  machine::fibers::FiberRef fiber;      // its fiber in the fiber mode; set by the fiber before any wait
};

// Expects parker.mutex held. In virtual time the woken thread counts as
// running from here on.
void WakeParker(Parker& parker);

// Waits with parker.mutex held through `lock` (released while asleep) until
// done() or `milliseconds` (INFINITE: no bound) of the machine's time pass;
// answers done(). `what` and `object` name the wait in a deadlock report.
template <class Done>
bool ParkerWait(Parker& parker, std::unique_lock<std::mutex>& lock, DWORD milliseconds, Done done, const char* what,
                const void* object) {
  using machine::MachineClock;
  const auto deadline = milliseconds == INFINITE ? MachineClock::time_point::max()
                                                 : MachineClock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (machine::fibers::InFiber()) {
      lock.unlock();
      const bool unparked = machine::fibers::Park(deadline, what, object);
      lock.lock();
      if (!unparked) return done();
      continue;
    }
    if (!machine::VirtualClockOn()) {
      if (milliseconds == INFINITE) {
        parker.wakeUp.wait(lock, done);
        return true;
      }
      return parker.wakeUp.wait_until(lock, deadline, done);
    }
    lock.unlock();
    const bool unparked = machine::clock::Park(deadline, what, object);
    lock.lock();
    if (!unparked) return done();
  }
  return true;
}

// One thread's place in a Waitable's queue; lives on the waiting thread's stack.
struct Waiter {
  Parker* parker;
  // Both written under the Waitable's and the Parker's mutex.
  bool released = false;
  bool releasedBySet = false;  // rather than by a pulse
};

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // The handle to this object was closed (called once, without locks held).
  virtual void HandleClosed() = 0;
};

// Signalled / unsignalled state with a FIFO of waiters. An auto-reset object
// releases one waiter per set; a manual-reset object stays signalled until reset.
class Waitable : public KernelObject {
 public:
  explicit Waitable(bool manualReset, bool initialState) : manualReset_(manualReset), signalled_(initialState) {}

  void Set();
  void Pulse();
  void Reset();
  // WAIT_OBJECT_0 or WAIT_TIMEOUT; ends the calling thread when it has been
  // asked to terminate.
  // `handle` names the object in a deadlock report.
  DWORD Wait(DWORD milliseconds, const void* handle = nullptr);
  unsigned long WaiterCount();
  virtual const char* KindName() const { return "an object"; }

 protected:
  // Expects mutex_ held.
  void SetLocked();

  std::mutex mutex_;

 private:
  // Expect mutex_ held.
  void ReleaseFront(bool bySet);
  void ReleaseAll(bool bySet);

  const bool manualReset_;
  bool signalled_;              // guarded by mutex_
  std::list<Waiter*> waiters_;  // guarded by mutex_
};

// Handle values are never reused, so a stale handle finds nothing. Registry
// keys draw from the same sequence, so no key is ever a valid object handle.
std::uintptr_t NextHandleValue();
HANDLE InsertObject(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> FindObject(HANDLE handle);
std::shared_ptr<KernelObject> RemoveObject(HANDLE handle);

template <class T>
std::shared_ptr<T> FindObjectOf(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(FindObject(handle));
}

// The parker of the calling thread (threads not made by CreateThread get one
// on first use; they can never be asked to terminate).
Parker& CurrentParkerSlow();
// Asked at every lock's enter: a fiber's parker is in its own word.
inline Parker& CurrentParker() {
  if (machine::fibers::Current() != nullptr) {
    if (void* parker = machine::fibers::Local(machine::fibers::Slot::kParker)) return *static_cast<Parker*>(parker);
  }
  return CurrentParkerSlow();
}
void SetCurrentParker(Parker* parker);

// Wait points call this with the parker's mutex not held: it ends the calling
// thread by forced unwinding when it has been asked to terminate.
void ExitIfTerminateRequested();
[[noreturn]] void ExitTerminatedThread();

// Thrown to end a platform thread that runs as a fiber: it unwinds the
// fiber's stack to its start routine's frame. Not an std::exception, so
// that nothing that handles errors takes it for one.
struct FiberThreadExit {};

}  // namespace host
