// Comm events: raising them on the opens that wait for them, and the wait.
//
// RaiseCommEvents runs on the dispatch path, inside the hardware side's locks,
// while COM_Close may hold openLock and call into the hardware; so it walks
// opens under listLock instead. COM_Close unlinks a record under listLock
// before freeing it, and listLock is never held across a hardware operation,
// so the walk neither sees a freed record nor waits on the hardware.
#include "driver/core/core_routines.h"
#include "driver/core/core_services.h"
#include "driver/core/port_records.h"

void RaiseCommEvents(PortContext* port, DWORD events) {
  if (port == nullptr) return;
  if (port->openCount.load() == 0) {
    kernel::SetLastError(ERROR_INVALID_HANDLE);
    return;
  }
  if ((port->eventMaskUnion.load() & events) == 0) return;

  kernel::EnterLock(&port->listLock);
  for (ListEntry* entry = port->opens.next; entry != &port->opens; entry = entry->next) {
    OpenContext* open = entry->owner;
    kernel::EnterLock(&open->lock);
    if ((open->eventMask & events) != 0) {
      open->eventsSeen.fetch_or(events);
      kernel::SetEvent(open->commEvent);
    }
    kernel::LeaveLock(&open->lock);
  }
  kernel::LeaveLock(&port->listLock);
}

namespace {

// The result is caller memory: a store that faults is skipped.
void StoreResult(DWORD* result, DWORD value) {
  if (result != nullptr) kernel::GuardedWrite(result, &value, sizeof(value));
}

BOOL FailWait(DWORD* result, DWORD error) {
  StoreResult(result, 0);
  kernel::SetLastError(error);
  return FALSE;
}

}  // namespace

// Takes the open's lock; never holds it across the wait.
BOOL AwaitCommEvents(OpenContext* open, DWORD* result) {
  if (open == nullptr || open->port == nullptr || open->port->openCount.load() == 0) {
    return FailWait(result, ERROR_INVALID_HANDLE);
  }
  PortContext* port = open->port;

  kernel::EnterLock(&open->lock);
  const DWORD maskAtCall = open->eventMask;
  kernel::LeaveLock(&open->lock);
  if (maskAtCall == 0) return FailWait(result, ERROR_INVALID_PARAMETER);

  open->waitAborted.store(0);
  while (port->openCount.load() != 0) {
    kernel::EnterLock(&open->lock);
    kernel::ResetEvent(open->commEvent);
    const DWORD taken = open->eventsSeen.exchange(0);
    const DWORD mask = open->eventMask;
    if ((taken & mask) != 0 || mask == 0) {
      StoreResult(result, taken & mask);
      kernel::LeaveLock(&open->lock);
      break;
    }
    kernel::LeaveLock(&open->lock);

    kernel::WaitForObject(open->commEvent, INFINITE);
    if (open->waitAborted.load() != 0) {
      StoreResult(result, 0);
      break;
    }
  }

  if (port->openCount.load() == 0) return FailWait(result, ERROR_INVALID_HANDLE);
  return TRUE;
}
