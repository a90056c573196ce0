// Threads of the platform on POSIX threads. TerminateThread cannot stop a
// POSIX thread at an arbitrary instruction, so it asks: the target ends at its
// next wait point (WaitForObject, Sleep, the wait for its first resume, or
// ExitThread) by forced unwinding, which runs the destructors on its stack but,
// as on the platform, leaves any kernel::Lock it holds entered. A terminated
// thread that never reaches a wait point runs on until it returns; its exit
// code is still the one TerminateThread gave. TerminateThread does not wait
// for the target to end: wait on its handle for that. A thread must not be
// terminated while it waits inside a noexcept function (a destructor, say):
// the forced unwinding cannot leave such a frame and the process aborts.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "machine/realtime.h"
#include "platform/host/kernel_objects.h"
#include "platform/host/resources.h"
#include "platform/kernel.h"

namespace kernel {
namespace {

constexpr DWORD kStillActive = 259;
constexpr int kDefaultPriority = 251;
constexpr int kPriorityErrorReturn = 0x7FFFFFFF;
constexpr DWORD kResumeFailed = 0xFFFFFFFFu;

class ThreadObject : public host::Waitable {
 public:
  ThreadObject(ThreadStart start, void* argument, bool suspended)
      : Waitable(true, false), start_(start), argument_(argument) {
    parker.suspendCount = suspended ? 1 : 0;
  }

  // The thread's own run; its handle is signalled when this returns or the
  // thread unwinds out of it.
  void Run() {
    AwaitFirstResume();
    returnedCode_ = start_(argument_);
  }

  void SetReturnedCode(DWORD code) { returnedCode_ = code; }

  // On the thread itself, before its start routine runs.
  void Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    if (fiber_) return;
    self_ = pthread_self();
    machine::realtime::ApplyPlatformPriority(self_, priority_);
  }

  // The host class (or the fiber's place in the machine's queue) follows at
  // once while the thread runs; a thread that has passed Finish is never
  // touched, so its id is still valid when used.
  void SetPriority(int priority) {
    std::lock_guard<std::mutex> lock(mutex_);
    priority_ = priority;
    if (fiber_) {
      machine::fibers::SetPriority(*fiber_, priority);
      return;
    }
    if (started_ && !finished_) machine::realtime::ApplyPlatformPriority(self_, priority);
  }

  // The fiber mode: the fiber this thread runs on, set before it can run.
  void SetFiber(machine::fibers::FiberRef fiber) {
    std::lock_guard<std::mutex> lock(mutex_);
    fiber_ = std::move(fiber);
  }

  int Priority() {
    std::lock_guard<std::mutex> lock(mutex_);
    return priority_;
  }

  void Finish() {
    bool release;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bool terminated;
      {
        std::lock_guard<std::mutex> parkerLock(parker.mutex);
        terminated = parker.terminateRequested;
      }
      exitCode_ = terminated ? terminateCode_ : returnedCode_;
      finished_ = true;
      SetLocked();
      release = handleClosed_;
    }
    if (release) host::CountReleased(host::ResourceKind::Thread);
  }

  void HandleClosed() override {
    bool release;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handleClosed_ = true;
      release = finished_;
    }
    if (release) host::CountReleased(host::ResourceKind::Thread);
  }

  DWORD Resume() {
    std::lock_guard<std::mutex> lock(parker.mutex);
    const DWORD previous = parker.suspendCount;
    if (previous > 0 && --parker.suspendCount == 0) host::WakeParker(parker);
    return previous;
  }

  void RequestTerminate(DWORD exitCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    std::lock_guard<std::mutex> parkerLock(parker.mutex);
    if (parker.terminateRequested) return;
    terminateCode_ = exitCode;
    parker.terminateRequested = true;
    host::WakeParker(parker);
  }

  DWORD ExitCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_ ? exitCode_ : kStillActive;
  }

  const char* KindName() const override { return "thread"; }

  host::Parker parker;

 private:
  void AwaitFirstResume() {
    bool terminate;
    {
      std::unique_lock<std::mutex> lock(parker.mutex);
      host::ParkerWait(
          parker, lock, INFINITE, [&] { return parker.suspendCount == 0 || parker.terminateRequested; },
          "ResumeThread", nullptr);
      terminate = parker.terminateRequested;
    }
    if (terminate) host::ExitTerminatedThread();
  }

  const ThreadStart start_;
  void* const argument_;
  DWORD returnedCode_ = 0;  // only the thread itself touches it before Finish
  DWORD terminateCode_ = 0;  // guarded by mutex_
  DWORD exitCode_ = 0;       // guarded by mutex_
  bool finished_ = false;    // guarded by mutex_
  bool handleClosed_ = false;  // guarded by mutex_
  int priority_ = kDefaultPriority;  // guarded by mutex_
  bool started_ = false;       // guarded by mutex_
  pthread_t self_{};           // guarded by mutex_; valid while started_ and not finished_
  machine::fibers::FiberRef fiber_;  // guarded by mutex_; the fiber mode's
};

thread_local ThreadObject* currentHostThread = nullptr;

ThreadObject* CurrentThreadObject() {
  if (machine::fibers::InFiber()) {
    return static_cast<ThreadObject*>(machine::fibers::Local(machine::fibers::Slot::kPlatformThread));
  }
  return currentHostThread;
}

struct FinishOnExit {
  ThreadObject* thread;
  ~FinishOnExit() { thread->Finish(); }
};

void* ThreadMain(void* raw) {
  std::shared_ptr<ThreadObject> self;
  {
    std::unique_ptr<std::shared_ptr<ThreadObject>> holder(static_cast<std::shared_ptr<ThreadObject>*>(raw));
    self = std::move(*holder);
  }
  host::SetCurrentParker(&self->parker);
  machine::clock::AdoptThread(self->parker.clockThread);
  currentHostThread = self.get();
  FinishOnExit finisher{self.get()};
  self->Started();
  self->Run();
  return nullptr;
}

// The fiber mode's thread body: the same, on a fiber of the machine thread;
// an end by ExitThread or TerminateThread unwinds to here.
void FiberMain(const std::shared_ptr<ThreadObject>& self) {
  {
    std::lock_guard<std::mutex> lock(self->parker.mutex);
    self->parker.fiber = machine::fibers::CurrentRef();
  }
  host::SetCurrentParker(&self->parker);
  machine::fibers::Local(machine::fibers::Slot::kPlatformThread) = self.get();
  FinishOnExit finisher{self.get()};
  try {
    self->Started();
    self->Run();
  } catch (const host::FiberThreadExit&) {
  }
}

HANDLE CreateFiberThread(const std::shared_ptr<ThreadObject>& thread, HANDLE handle) {
  char name[32];
  std::snprintf(name, sizeof name, "thread %p", static_cast<void*>(handle));
  try {
    std::shared_ptr<ThreadObject> self = thread;
    // The fiber takes its record before it can first run: Spawn only queues it.
    machine::fibers::FiberRef fiber =
        machine::fibers::Spawn(name, thread->Priority(), [self] { FiberMain(self); });
    thread->SetFiber(std::move(fiber));
  } catch (...) {
    host::RemoveObject(handle);
    host::CountReleased(host::ResourceKind::Thread);
    return nullptr;
  }
  return handle;
}

// Counts the new thread as running in virtual time from now, and its creator too.
machine::ClockThreadRef ClockRecordFor(HANDLE handle) {
  machine::clock::JoinCurrentThread();
  char name[32];
  std::snprintf(name, sizeof name, "thread %p", static_cast<void*>(handle));
  return machine::clock::NewThread(name);
}

std::shared_ptr<ThreadObject> FindThread(HANDLE thread) {
  std::shared_ptr<ThreadObject> found = host::FindObjectOf<ThreadObject>(thread);
  if (!found) SetLastError(ERROR_INVALID_HANDLE);
  return found;
}

}  // namespace

HANDLE CreateThread(ThreadStart start, void* argument, DWORD flags) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (host::ShouldFailCreation(host::ResourceKind::Thread)) return nullptr;
  auto thread = std::make_shared<ThreadObject>(start, argument, (flags & CREATE_SUSPENDED) != 0);
  HANDLE handle = host::InsertObject(thread);
  host::CountCreated(host::ResourceKind::Thread);
  if (machine::FibersOn()) return CreateFiberThread(thread, handle);
  {
    machine::ClockThreadRef record = ClockRecordFor(handle);
    std::lock_guard<std::mutex> lock(thread->parker.mutex);
    thread->parker.clockThread = std::move(record);
  }

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto* holder = new std::shared_ptr<ThreadObject>(thread);
  pthread_t id;
  const int failed = pthread_create(&id, &attributes, ThreadMain, holder);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    delete holder;
    machine::clock::Abandon(*thread->parker.clockThread);
    host::RemoveObject(handle);
    host::CountReleased(host::ResourceKind::Thread);
    return nullptr;
  }
  return handle;
}

DWORD ResumeThread(HANDLE thread) {
  std::shared_ptr<ThreadObject> found = FindThread(thread);
  if (!found) return kResumeFailed;
  const DWORD previous = found->Resume();
  machine::fibers::YieldIfMoreUrgentReady();
  return previous;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
  std::shared_ptr<ThreadObject> found = FindThread(thread);
  if (!found) return FALSE;
  found->RequestTerminate(exitCode);
  if (found.get() == CurrentThreadObject()) {
    found.reset();
    host::ExitTerminatedThread();
  }
  return TRUE;
}

void ExitThread(DWORD exitCode) {
  if (ThreadObject* self = CurrentThreadObject()) self->SetReturnedCode(exitCode);
  if (machine::fibers::InFiber()) throw host::FiberThreadExit{};
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<ThreadObject> found = FindThread(thread);
  if (!found) return FALSE;
  *exitCode = found->ExitCode();
  return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (priority < 0 || priority > 255) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<ThreadObject> found = FindThread(thread);
  if (!found) return FALSE;
  found->SetPriority(priority);
  machine::fibers::YieldIfMoreUrgentReady();
  return TRUE;
}

DWORD GetCurrentThreadId() {
  if (machine::fibers::Fiber* fiber = machine::fibers::Current()) return machine::fibers::Id(*fiber);
  return static_cast<DWORD>(gettid());
}

int GetThreadPriority(HANDLE thread) {
  std::shared_ptr<ThreadObject> found = FindThread(thread);
  if (!found) return kPriorityErrorReturn;
  return found->Priority();
}

}  // namespace kernel
