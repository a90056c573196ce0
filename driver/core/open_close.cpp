// Opening and closing handles: the one-exclusive-open rule, the first open
// that resets and opens the hardware, the last close, and the pre-close that
// releases every thread blocked on a handle.
#include <new>

#include "driver/core/core_routines.h"
#include "driver/core/port_records.h"
#include "driver/core/serial_driver.h"
#include "platform/kernel.h"

namespace {

constexpr DWORD kRightsBits = 0xF0000000u;  // cleared for a device-only open

// Caller holds openLock.
void LinkOpen(PortContext* port, OpenContext* open) {
  kernel::EnterLock(&port->listLock);
  ListEntry* head = &port->opens;
  open->link.owner = open;
  open->link.prev = head;
  open->link.next = head->next;
  head->next->prev = &open->link;
  head->next = &open->link;
  kernel::LeaveLock(&port->listLock);
}

// Caller holds openLock. Once this returns no walker of the list can be
// inside the record, so it may be freed.
void UnlinkOpen(PortContext* port, OpenContext* open) {
  kernel::EnterLock(&port->listLock);
  open->link.prev->next = open->link.next;
  open->link.next->prev = open->link.prev;
  open->link.prev = &open->link;
  open->link.next = &open->link;
  kernel::LeaveLock(&port->listLock);
}

void FreeOpen(OpenContext* open) {
  kernel::DeleteLock(&open->lock);
  if (open->commEvent != nullptr) kernel::CloseHandle(open->commEvent);
  open->~OpenContext();
  kernel::FreeMemory(open);
}

OpenContext* CreateOpen(PortContext* port, DWORD access) {
  void* storage = kernel::AllocateZeroedMemory(sizeof(OpenContext));
  if (storage == nullptr) return nullptr;
  OpenContext* open = new (storage) OpenContext();
  open->port = port;
  open->access = access;
  open->commEvent = kernel::CreateEvent(FALSE, FALSE);
  if (open->commEvent == nullptr) {
    open->~OpenContext();
    kernel::FreeMemory(open);
    return nullptr;
  }
  kernel::InitialiseLock(&open->lock);
  return open;
}

// The settings every first open starts from; timeouts, eventMaskUnion and
// pendingErrors are kept.
void SetFirstOpenDefaults(PortContext* port) {
  port->txBytesPending.store(0);

  DCB dcb = ReadLineSettings(port);
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = 9600;
  dcb.fBinary = 1;
  dcb.fParity = 0;
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = 0;
  dcb.fTXContinueOnXoff = 0;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fErrorChar = 0;
  dcb.fNull = 0;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fAbortOnError = 0;
  // Both limits are 16-bit fields: a ring of 128 KiB or more truncates them.
  const DWORD ringBytes = port->rxRing.Size();
  WORD xonLim = static_cast<WORD>(ringBytes / 2);
  WORD xoffLim = static_cast<WORD>(ringBytes / 8);
  if (DWORD{xonLim} >= ringBytes - xoffLim) xonLim = static_cast<WORD>(ringBytes - xoffLim - 1);
  dcb.XonLim = xonLim;
  dcb.XoffLim = xoffLim;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.ErrorChar = 0x0D;
  dcb.EofChar = 0x0D;
  dcb.EvtChar = 0x0D;
  StoreLineSettings(port, dcb);

  ClearFlowFlags(port, kSoftwareFlowRx | kTxHeldByXoff | kXoffSent | kXonWanted | kDtrDropped | kRtsDropped);
}

// Caller holds openLock; the record is linked and counted in nothing yet.
// The ring is emptied from the consumer side rather than by resetting both
// indexes, so that a dispatch already running on the freshly opened hardware
// keeps being the ring's only producer.
bool OpenHardware(PortContext* port) {
  SetFirstOpenDefaults(port);
  DCB dcb = ReadLineSettings(port);
  Hw(port).HwLineSettings(port->hwContext, &dcb);
  COMMTIMEOUTS timeouts = ReadTimeouts(port);
  Hw(port).HwTimeouts(port->hwContext, &timeouts);
  if (!Hw(port).HwOpenPort(port->hwContext)) return false;
  Hw(port).HwDiscard(port->hwContext, PURGE_RXCLEAR);
  kernel::EnterLock(&port->rxLock);
  DiscardRing(port);
  kernel::LeaveLock(&port->rxLock);
  return true;
}

}  // namespace

OpenContext* COM_Open(PortContext* port, DWORD access, DWORD) {
  if (port == nullptr) {
    kernel::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((access & DEVICE_ONLY_ACCESS) != 0) access &= ~kRightsBits;
  bool rights = HasReadOrWriteRights(access);

  kernel::EnterLock(&port->openLock);
  if (rights && port->exclusiveOpen != nullptr) {
    kernel::LeaveLock(&port->openLock);
    kernel::SetLastError(ERROR_INVALID_ACCESS);
    return nullptr;
  }
  OpenContext* open = CreateOpen(port, access);
  if (open == nullptr) {
    kernel::LeaveLock(&port->openLock);
    return nullptr;
  }
  if (rights) port->exclusiveOpen = open;
  LinkOpen(port, open);

  if (IsDeviceOnly(open)) {
    kernel::LeaveLock(&port->openLock);
    return open;
  }
  if (port->openCount.load() != 0) {
    port->openCount.fetch_add(1);
    kernel::LeaveLock(&port->openLock);
    return open;
  }

  if (!OpenHardware(port)) {
    kernel::SetLastError(ERROR_OPEN_FAILED);
    if (port->exclusiveOpen == open) port->exclusiveOpen = nullptr;
    UnlinkOpen(port, open);
    kernel::LeaveLock(&port->openLock);
    FreeOpen(open);
    return nullptr;
  }
  port->openCount.store(1);
  kernel::LeaveLock(&port->openLock);
  return open;
}

BOOL COM_Close(OpenContext* open) {
  if (open == nullptr || open->port == nullptr) {
    kernel::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  PortContext* port = open->port;

  kernel::EnterLock(&port->openLock);
  if (!IsDeviceOnly(open)) {
    if (port->openCount.load() == 0) {
      kernel::SetLastError(ERROR_INVALID_HANDLE);
      kernel::LeaveLock(&port->openLock);
      return FALSE;
    }
    if (port->openCount.fetch_sub(1) == 1) Hw(port).HwClosePort(port->hwContext);
    if (port->exclusiveOpen == open) port->exclusiveOpen = nullptr;
  }
  UnlinkOpen(port, open);
  FreeOpen(open);
  kernel::LeaveLock(&port->openLock);
  return TRUE;
}

BOOL COM_PreClose(OpenContext* open) {
  if (open == nullptr || open->port == nullptr) return FALSE;
  PortContext* port = open->port;

  kernel::EnterLock(&port->openLock);
  if (!IsDeviceOnly(open)) {
    if (port->openCount.load() == 0) {
      kernel::SetLastError(ERROR_INVALID_HANDLE);
    } else {
      kernel::EnterLock(&open->lock);
      open->eventMask = 0;
      open->waitAborted.store(1);
      kernel::SetEvent(open->commEvent);
      kernel::LeaveLock(&open->lock);
      if (HasReadOrWriteRights(open->access)) {
        SetFlowFlags(port, kAbortRead);
        kernel::SetEvent(port->readEvent);
        SetFlowFlags(port, kAbortWrite);
        kernel::SetEvent(port->writeDoneEvent);
      }
    }
  }
  kernel::LeaveLock(&port->openLock);
  return TRUE;
}

BOOL HandleProcessExit(OpenContext* open) {
  if (open == nullptr || open->port == nullptr) {
    kernel::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  COM_PreClose(open);
  return TRUE;
}
