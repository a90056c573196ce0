/*
 * Lets a thread wait on an object or sleep, and closes handles; both blocking calls report their
 * timeout through NoteBlockingCall before anything else.
 */
#include <sched.h>

#include "machine/fibers.h"
#include "platform/host/blocking_calls.h"
#include "platform/host/host_kernel.h"
#include "platform/host/kernel_objects.h"
#include "platform/kernel.h"

namespace host {

// An unknown handle answers 0, like an object nobody waits on.
unsigned long WaitingThreads(HANDLE object) {
  std::shared_ptr<Waitable> waitable = FindObjectOf<Waitable>(object);
  return waitable ? waitable->WaiterCount() : 0;
}

}  // namespace host

namespace kernel {

DWORD WaitForObject(HANDLE object, DWORD milliseconds) {
  host::NoteBlockingCall(milliseconds);
  // This reference keeps the object alive through the wait, even if another thread closes the
  // handle meanwhile.
  std::shared_ptr<host::Waitable> waitable = host::FindObjectOf<host::Waitable>(object);
  if (!waitable) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return waitable->Wait(milliseconds, object);
}

BOOL CloseHandle(HANDLE object) {
  std::shared_ptr<host::KernelObject> removed = host::RemoveObject(object);
  if (!removed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  removed->HandleClosed();
  return TRUE;
}

// A wait point: a thread asked to terminate ends here.
void Sleep(DWORD milliseconds) {
  host::NoteBlockingCall(milliseconds);
  host::ExitIfTerminateRequested();
  // Zero gives up the processor without parking.
  if (milliseconds == 0) {
    if (machine::fibers::InFiber()) {
      machine::fibers::Yield();
    } else {
      sched_yield();
    }
    host::ExitIfTerminateRequested();
    return;
  }
  host::Parker& parker = host::CurrentParker();
  {
    std::unique_lock<std::mutex> lock(parker.mutex);
    // Only a termination request satisfies the condition; otherwise the sleep lasts its full time.
    host::ParkerWait(parker, lock, milliseconds, [&] { return parker.terminateRequested; }, "Sleep", nullptr);
  }
  // The block above has released the parker's mutex, since this call may not return.
  host::ExitIfTerminateRequested();
}

}  // namespace kernel
