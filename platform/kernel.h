// The kernel library: every operating-system service the driver uses, one
// function per operation. On this host the implementation is platform/host/.
#pragma once

#include <new>
#include <utility>

#include "platform/resource_info.h"
#include "platform/types.h"

namespace kernel {

// Locks: recursive; the holder may enter again.
struct Lock {
  alignas(16) unsigned char storage[64];
};
void InitialiseLock(Lock* lock);
void DeleteLock(Lock* lock);
void EnterLock(Lock* lock);
void LeaveLock(Lock* lock);

// Memory. AllocateZeroedMemory answers a zero-filled block or null.
void* AllocateZeroedMemory(std::size_t size);
void FreeMemory(void* block);

// Objects: storage for C++ objects of the driver, null when memory is short.
void* AllocateObjectStorage(std::size_t size);
void FreeObjectStorage(void* storage);

template <class T, class... Args>
T* NewObject(Args&&... args) {
  void* storage = AllocateObjectStorage(sizeof(T));
  if (storage == nullptr) return nullptr;
  return new (storage) T(std::forward<Args>(args)...);
}

template <class T>
void DeleteObject(T* object) {
  if (object == nullptr) return;
  object->~T();
  FreeObjectStorage(static_cast<void*>(object));
}

// Events. The driver's events are unnamed, auto-reset and unsignalled;
// manual-reset events exist for the host's own use.
HANDLE CreateEvent(BOOL manualReset, BOOL initialState);
BOOL SetEvent(HANDLE event);
// Releases the waiters present at this moment (one for auto-reset) and leaves
// the event unsignalled; a pulse with no waiter is lost.
BOOL PulseEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits on an event or a thread handle: WAIT_OBJECT_0 (0) signalled,
// WAIT_TIMEOUT (258) timed out, WAIT_FAILED for a bad handle. INFINITE waits
// forever. Timeouts run on a monotonic clock.
DWORD WaitForObject(HANDLE object, DWORD milliseconds);
BOOL CloseHandle(HANDLE object);

void Sleep(DWORD milliseconds);
// Milliseconds since start; wraps modulo 2^32.
DWORD GetTickCount();

// Threads.
using ThreadStart = DWORD (*)(void* argument);
// flags: 0 or CREATE_SUSPENDED (4). Answers a waitable handle or null.
HANDLE CreateThread(ThreadStart start, void* argument, DWORD flags);
// Answers the previous suspend count, all ones on failure.
DWORD ResumeThread(HANDLE thread);
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
[[noreturn]] void ExitThread(DWORD exitCode);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
// 0 is the most urgent, 255 the least.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
// The calling thread's id, never that of another thread alive.
DWORD GetCurrentThreadId();

// The calling thread's last error.
void SetLastError(DWORD error);
DWORD GetLastError();

// Library entry routine support: stop per-thread attach and detach calls.
BOOL StopThreadNotifications(void* module);

// System interrupts. The event is signalled once per interrupt; the interrupt
// stays in service until acknowledged.
BOOL TieInterruptToEvent(DWORD sysIntr, HANDLE event);
void AcknowledgeInterrupt(DWORD sysIntr);
void DisableInterrupt(DWORD sysIntr);
void MaskInterrupt(DWORD sysIntr, BOOL mask);

// Registry. Status answers: 0 means success.
HKEY OpenDeviceKey(LPCWSTR activePath);
LONG OpenRegistryKey(HKEY root, LPCWSTR subkey, DWORD options, DWORD access, HKEY* result);
LONG QueryRegistryValue(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG CloseRegistryKey(HKEY key);
DWORD ReadIoWindowDescription(HKEY key, DDKWINDOWINFO* info);
DWORD ReadInterruptDescription(HKEY key, DDKISRINFO* info);

// Caller memory. A bad pointer fails the copy; the process goes on.
BOOL CopyToCallerBuffer(void* target, const void* source, DWORD count);
// The guarded step for the driver's own accesses to caller memory: a fault
// ends the step (FALSE) and the driver goes on after it.
BOOL GuardedRead(void* target, const void* callerSource, DWORD count);
BOOL GuardedWrite(void* callerTarget, const void* source, DWORD count);
// Access to a caller's buffer from another driver thread until closed; null on
// failure. descriptor is 4 (read-write access) for this driver.
void* OpenCallerBuffer(void* buffer, DWORD length, DWORD descriptor);
BOOL CloseCallerBuffer(void* opened, void* buffer, DWORD length);

// Installable interrupt handlers.
HANDLE LoadInterruptHandler(LPCWSTR library, LPCWSTR entry, DWORD irq);
BOOL UnloadInterruptHandler(HANDLE handler);
BOOL SendInterruptHandlerRequest(HANDLE handler, DWORD code, void* input, DWORD inputSize, void* output,
                                 DWORD outputSize, DWORD* bytesReturned);

// Virtual memory: uncached read-write memory, page granular.
void* AllocateUncachedMemory(DWORD size);
BOOL ReleaseUncachedMemory(void* block);
DWORD GetPageSize();

// Notifications (NOTIFICATION_EVENT_RS232_DETECTED is 9).
void NotifyPlatformEvent(DWORD event);

}  // namespace kernel
