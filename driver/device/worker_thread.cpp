/*
 * Owns one kernel thread that runs a derived class's RunLoop and keeps its result in exitCode.
 * WaitForExit and Terminate both close threadHandle and set it to null, so after a successful wait
 * the Terminate in the destructor does nothing.
 */
#include "driver/device/worker_thread.h"

#include "platform/kernel.h"

namespace {
// A terminated thread still has to leave its last wait; the owner frees what
// the thread uses right after Terminate, so it waits for that, within a bound.
constexpr DWORD kTerminateWaitMs = 1000;
}  // namespace

WorkerThread::WorkerThread(bool createSuspended)
    : stopRequested(0),
      threadHandle(nullptr),
      threadId(0),
      suspended(createSuspended),
      exitCode(0xFFFFFFFFu) {
  // With createSuspended the thread stays still until Resume, which lets a derived constructor
  // first set the members its RunLoop reads.
  threadHandle = kernel::CreateThread(&ThreadEntry, this, createSuspended ? CREATE_SUSPENDED : 0);
}

WorkerThread::~WorkerThread() { Terminate(); }

DWORD ThreadEntry(void* thread) {
  auto* self = static_cast<WorkerThread*>(thread);
  const DWORD result = self->RunLoop();
  // The result is stored first, because ExitThread does not return.
  self->exitCode.store(result, std::memory_order_relaxed);
  kernel::ExitThread(result);
}

BOOL WorkerThread::Resume() {
  if (suspended) {
    if (kernel::ResumeThread(threadHandle) == 0xFFFFFFFFu) return FALSE;
    suspended = false;
  }
  return TRUE;
}

BOOL WorkerThread::WaitForExit(DWORD timeoutMs) {
  if (threadHandle == nullptr) return FALSE;
  // A thread still suspended could not end, so it is started before the wait.
  if (!Resume()) return FALSE;
  // On a timeout the handle stays open, so Terminate can still act on the thread.
  if (kernel::WaitForObject(threadHandle, timeoutMs) != WAIT_OBJECT_0) return FALSE;
  kernel::CloseHandle(threadHandle);
  threadHandle = nullptr;
  return TRUE;
}

BOOL WorkerThread::Terminate() {
  if (threadHandle == nullptr) return TRUE;
  const BOOL result = kernel::TerminateThread(threadHandle, 0xFFFFFFFFu);
  if (result) kernel::WaitForObject(threadHandle, kTerminateWaitMs);
  exitCode.store(0xFFFFFFFFu, std::memory_order_relaxed);
  kernel::CloseHandle(threadHandle);
  threadHandle = nullptr;
  return result;
}

BOOL WorkerThread::SetPriority(int priority) {
  if (threadHandle == nullptr) return FALSE;
  return kernel::SetThreadPriority(threadHandle, priority);
}
