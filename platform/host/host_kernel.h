// Host-side hooks into the kernel services, for the device manager, the
// tools and the tests. None of this is visible to the driver.
#pragma once

#include <functional>

#include "platform/types.h"

namespace kernel {
struct Lock;
}

namespace host {

// Whether the calling thread holds the lock now (as assertions of lock rules
// ask); false for null.
bool LockHeldByCaller(kernel::Lock* lock);
// False for a lock of the threads mode; otherwise tells whether the caller
// holds this lock of the fiber mode.
bool FiberLockHolder(kernel::Lock* lock, bool* heldByCaller);

// Runs an application call on the machine: from a host thread outside it,
// in the fiber mode, the call runs on a fiber of the machine thread at the
// platform's default priority while the caller waits once; the caller's last
// error goes in with it and the call's comes back.
// The call is noted in the machine's run trace (when one is on) as it
// starts on the machine: `code` a control code or one of the kCall values
// below, `detail` a size that does not vary between runs.
void RunApplicationCall(DWORD code, DWORD detail, const std::function<void()>& call);
template <class Call>
auto ApplicationCall(DWORD code, DWORD detail, Call call) -> decltype(call()) {
  decltype(call()) result{};
  RunApplicationCall(code, detail, [&] { result = call(); });
  return result;
}

constexpr DWORD kCallOpen = 1;
constexpr DWORD kCallRead = 2;
constexpr DWORD kCallWrite = 3;
constexpr DWORD kCallClose = 4;
constexpr DWORD kCallActivate = 5;
constexpr DWORD kCallDeactivate = 6;

// Makes GetTickCount answer `now` at this moment and count on from there, so
// that a test can run across the wrap at 2^32.
void SetTickCountStart(DWORD now);

// Threads blocked in WaitForObject on the event or thread handle right now
// (0 for a bad handle), so that a test can tell when its waiters are in place.
unsigned long WaitingThreads(HANDLE object);

// Called for every NotifyPlatformEvent, on the notifying thread, with no lock
// of the kernel services held; an empty function removes the observer.
using NotificationObserver = std::function<void(DWORD event)>;
void SetNotificationObserver(NotificationObserver observer);
// Notifications of the event since the process started.
unsigned long NotificationCount(DWORD event);

// Calls of StopThreadNotifications since the process started.
unsigned long ThreadNotificationStops();

}  // namespace host
