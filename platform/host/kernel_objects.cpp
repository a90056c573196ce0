#include "platform/host/kernel_objects.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <unordered_map>

namespace host {
namespace {

// Looked up by every wait, set and signal, from interrupt threads and
// application threads alike: lookups share the lock, so an interrupt
// thread never queues behind another thread's lookup.
struct HandleTable {
  std::shared_mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;  // guarded by mutex
};

// Never destroyed: detached threads may still close handles while the
// process exits.
HandleTable& Table() {
  static HandleTable* const table = new HandleTable;
  return *table;
}

thread_local Parker* currentParker = nullptr;
thread_local std::unique_ptr<Parker> foreignParker;

}  // namespace

std::uintptr_t NextHandleValue() {
  // Aligned like a pointer, far from null and from the predefined registry roots.
  static std::atomic<std::uintptr_t> next{0x10000};
  return next.fetch_add(0x10);
}

HANDLE InsertObject(std::shared_ptr<KernelObject> object) {
  const std::uintptr_t value = NextHandleValue();
  HandleTable& table = Table();
  std::lock_guard<std::shared_mutex> lock(table.mutex);
  table.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> FindObject(HANDLE handle) {
  HandleTable& table = Table();
  std::shared_lock<std::shared_mutex> lock(table.mutex);
  auto found = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (found == table.objects.end()) return nullptr;
  return found->second;
}

std::shared_ptr<KernelObject> RemoveObject(HANDLE handle) {
  HandleTable& table = Table();
  std::lock_guard<std::shared_mutex> lock(table.mutex);
  auto found = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (found == table.objects.end()) return nullptr;
  std::shared_ptr<KernelObject> object = std::move(found->second);
  table.objects.erase(found);
  return object;
}

Parker& CurrentParkerSlow() {
  using machine::fibers::Slot;
  if (machine::fibers::Current() != nullptr) {
    void*& slot = machine::fibers::Local(Slot::kParker);
    if (slot == nullptr) {
      // A fiber of the machine's own that waits like a platform thread.
      auto* parker = new Parker;
      parker->fiber = machine::fibers::CurrentRef();
      slot = parker;
      machine::fibers::AtFiberExit([parker] { delete parker; });
    }
    return *static_cast<Parker*>(slot);
  }
  if (currentParker != nullptr) return *currentParker;
  if (!foreignParker) {
    foreignParker = std::make_unique<Parker>();
    foreignParker->clockThread = machine::clock::CurrentThreadRef();
  }
  return *foreignParker;
}

void WakeParker(Parker& parker) {
  if (parker.fiber) {
    machine::fibers::Unpark(*parker.fiber);
    return;
  }
  parker.wakeUp.notify_all();
  if (machine::VirtualClockOn() && parker.clockThread) machine::clock::Unpark(*parker.clockThread);
}

void SetCurrentParker(Parker* parker) {
  if (machine::fibers::InFiber()) {
    machine::fibers::Local(machine::fibers::Slot::kParker) = parker;
    return;
  }
  currentParker = parker;
}

void ExitIfTerminateRequested() {
  Parker& parker = CurrentParker();
  bool terminate;
  {
    std::lock_guard<std::mutex> lock(parker.mutex);
    terminate = parker.terminateRequested;
  }
  if (terminate) ExitTerminatedThread();
}

// pthread_exit unwinds the stack by force (abi::__forced_unwind), running the
// destructors on the way; the thread's own end-of-thread guard then records its
// exit and signals its handle.
// A fiber's end unwinds by an exception of its own instead.
void ExitTerminatedThread() {
  if (machine::fibers::InFiber()) throw FiberThreadExit{};
  pthread_exit(nullptr);
}

void Waitable::ReleaseFront(bool bySet) {
  Waiter* waiter = waiters_.front();
  waiters_.pop_front();
  std::lock_guard<std::mutex> lock(waiter->parker->mutex);
  waiter->released = true;
  waiter->releasedBySet = bySet;
  WakeParker(*waiter->parker);
}

void Waitable::ReleaseAll(bool bySet) {
  while (!waiters_.empty()) ReleaseFront(bySet);
}

void Waitable::SetLocked() {
  if (manualReset_) {
    signalled_ = true;
    ReleaseAll(true);
  } else if (waiters_.empty()) {
    signalled_ = true;
  } else {
    ReleaseFront(true);
  }
}

void Waitable::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  SetLocked();
}

void Waitable::Pulse() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (manualReset_) {
    ReleaseAll(false);
  } else if (!waiters_.empty()) {
    ReleaseFront(false);
  }
  signalled_ = false;
}

void Waitable::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

unsigned long Waitable::WaiterCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<unsigned long>(waiters_.size());
}

DWORD Waitable::Wait(DWORD milliseconds, const void* handle) {
  ExitIfTerminateRequested();
  Parker& parker = CurrentParker();
  Waiter waiter{&parker};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (signalled_) {
      if (!manualReset_) signalled_ = false;
      return WAIT_OBJECT_0;
    }
    if (milliseconds == 0) return WAIT_TIMEOUT;
    waiters_.push_back(&waiter);
  }

  bool terminate;
  {
    std::unique_lock<std::mutex> lock(parker.mutex);
    ParkerWait(
        parker, lock, milliseconds, [&] { return waiter.released || parker.terminateRequested; }, KindName(), handle);
    if (waiter.released) return WAIT_OBJECT_0;
    terminate = parker.terminateRequested;
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiter.released) {
      waiters_.remove(&waiter);
    } else if (!terminate) {
      // Released between the timeout and here: the release is ours.
      return WAIT_OBJECT_0;
    } else if (!manualReset_ && waiter.releasedBySet) {
      // A thread on its way out must not swallow the one release of a set.
      SetLocked();
    }
  }
  if (terminate) ExitTerminatedThread();
  return WAIT_TIMEOUT;
}

}  // namespace host
