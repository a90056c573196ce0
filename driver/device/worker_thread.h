// The base of every thread the hardware side runs: one kernel thread, created
// suspended, whose body is RunLoop. The owner starts it with Resume once the
// derived object is complete, stops it cooperatively (stopRequested plus a
// wake of whatever the loop waits on), waits a bounded time with WaitForExit
// and terminates it if it did not end in time.
#pragma once

#include <atomic>

#include "platform/types.h"

class WorkerThread {
 public:
  // The thread gets the platform's default stack.
  explicit WorkerThread(bool createSuspended);
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // The thread's body; its result becomes the thread's exit code.
  virtual DWORD RunLoop() = 0;

  // Lets a suspended thread run; TRUE also when it already runs.
  BOOL Resume();
  // Resumes the thread if needed, waits up to timeoutMs for its end and
  // releases the handle if it ended. FALSE on a time-out (the handle is kept
  // so that Terminate can still end the thread) or without a thread.
  BOOL WaitForExit(DWORD timeoutMs);
  // Ends the thread by force if it still has a handle, then waits up to
  // 1000 ms for it to leave its last wait, so that it no longer runs when the
  // owner frees what it uses. TRUE without a thread.
  BOOL Terminate();
  // 0 is the most urgent, 255 the least. FALSE without a thread.
  BOOL SetPriority(int priority);
  // RunLoop's result once it returned; all ones before that and after Terminate.
  DWORD ExitCode() const { return exitCode.load(std::memory_order_relaxed); }

  friend DWORD ThreadEntry(void* thread);

 protected:
  // Not virtual: owners destroy the derived object, never a WorkerThread.
  // Terminates a thread that is still there.
  ~WorkerThread();

  // Written by the owner, read by the worker without a lock; the owner always
  // wakes the worker after setting it. Atomic (relaxed is enough) so that the
  // read is well defined.
  std::atomic<DWORD> stopRequested;
  HANDLE threadHandle;  // owner's thread only; null when creation failed or after release
  DWORD threadId;       // the platform reports no id; stays 0
  bool suspended;       // owner's thread only; cleared by the first successful Resume
  // Written by the worker at its end and by Terminate on the owner's thread.
  std::atomic<DWORD> exitCode;
};

// The start routine handed to the kernel: runs the thread's RunLoop, keeps
// its result as exit code and ends the calling thread. Does not return.
DWORD ThreadEntry(void* thread);
