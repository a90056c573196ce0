// Creation and destruction of a port, its power notifications and the
// library's entry routine.
#include <algorithm>
#include <cstdint>
#include <new>

#include "driver/core/core_routines.h"
#include "driver/core/port_records.h"
#include "driver/core/serial_driver.h"
#include "platform/kernel.h"

namespace {

// Builds a port in stages and takes it down again, whether it was finished or not. COM_Init
// readies the locks and the empty list of opens first, then the events, the hardware binding and
// context, and the receive ring, and starts the device last. A failure after the locks exist goes
// through COM_Deinit, which tests the pointers to learn how far set-up came. COM_PreDeinit wakes
// blocked threads but frees nothing, and the power routines pass the hardware's answer back.
constexpr COMMTIMEOUTS kCreationTimeouts = {250, 10, 100, 0, 0};

// The required "DeviceArrayIndex" of the port's device key.
bool ReadDeviceIndex(LPCWSTR activePath, DWORD* index) {
  HKEY key = kernel::OpenDeviceKey(activePath);
  if (key == nullptr) return false;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  LONG status = kernel::QueryRegistryValue(key, L"DeviceArrayIndex", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                                           &size);
  kernel::CloseRegistryKey(key);
  // All three are checked because a value of another type, or one shorter than four bytes, could
  // also be read successfully; the caller's index is written only after they pass.
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return false;
  *index = value;
  return true;
}

// Usable only once the locks are initialised and the list head is linked, since COM_Deinit enters
// openLock and walks the list.
PortContext* FailInit(PortContext* port) {
  COM_Deinit(port);
  return nullptr;
}

}  // namespace

PortContext* COM_Init(LPCWSTR activePath) {
  void* storage = kernel::AllocateZeroedMemory(sizeof(PortContext));
  if (storage == nullptr) return nullptr;
  PortContext* port = new (storage) PortContext();

  // A head that points to itself is the empty list: COM_Deinit's walk then stops at once, even on
  // a half-built port.
  port->opens.prev = &port->opens;
  port->opens.next = &port->opens;
  port->opens.owner = nullptr;
  kernel::InitialiseLock(&port->openLock);
  kernel::InitialiseLock(&port->listLock);
  kernel::InitialiseLock(&port->readLock);
  kernel::InitialiseLock(&port->writeLock);
  kernel::InitialiseLock(&port->rxLock);
  kernel::InitialiseLock(&port->txLock);
  kernel::InitialiseLock(&port->settingsLock);
  kernel::InitialiseLock(&port->flowLock);
  port->exclusiveOpen = nullptr;
  port->eventMaskUnion.store(0);
  port->timeouts = kCreationTimeouts;

  port->writeDoneEvent = kernel::CreateEvent(FALSE, FALSE);
  if (port->writeDoneEvent == nullptr) return FailInit(port);
  port->readEvent = kernel::CreateEvent(FALSE, FALSE);
  if (port->readEvent == nullptr) return FailInit(port);

  DWORD deviceIndex = 0;
  if (!ReadDeviceIndex(activePath, &deviceIndex)) return FailInit(port);

  port->binding = CreateHwBinding(deviceIndex);
  if (port->binding == nullptr) return FailInit(port);
  port->table = port->binding->table;

  port->hwContext = Hw(port).HwCreate(activePath, port, port->binding);
  if (port->hwContext == nullptr) {
    port->binding = nullptr;  // HwCreate released it
    return FailInit(port);
  }

  // In 64 bits: twice a registry value near 2^31 must not wrap to a tiny ring.
  const std::uint64_t wanted = 2 * std::uint64_t{Hw(port).HwRxBufferBytes(port->hwContext)};
  // A wanted size of 0 gives 2048 bytes and 4096 gives 8192; 0x80000000 doubles to 2^32, which is
  // cut to 16 MiB.
  const DWORD ringBytes = static_cast<DWORD>(std::clamp<std::uint64_t>(wanted, kMinRxRingBytes, kMaxRxRingBytes));
  BYTE* const ringStorage = static_cast<BYTE*>(kernel::AllocateZeroedMemory(ringBytes));
  if (ringStorage == nullptr) return FailInit(port);
  port->rxRing.Attach(ringStorage, ringBytes);

  // Comes last because a dispatch may arrive from here on and store into the ring.
  Hw(port).HwStart(port->hwContext);
  return port;
}

// Also frees the device-only opens still on the list (the power manager's),
// which the open walk alone would leave behind when no other open exists.
BOOL COM_Deinit(PortContext* port) {
  if (port == nullptr) {
    kernel::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }

  // COM_Close enters openLock again on this thread, which works because the locks are recursive.
  kernel::EnterLock(&port->openLock);
  ListEntry* entry = port->opens.next;
  while (entry != &port->opens) {
    // Read before the close, which frees the record that entry lies in.
    ListEntry* next = entry->next;
    COM_Close(entry->owner);
    entry = next;
  }
  kernel::LeaveLock(&port->openLock);

  // Must precede the frees below: until HwDestroy returns, a dispatch may still use the locks,
  // events and ring.
  if (port->hwContext != nullptr && port->binding != nullptr && port->table != nullptr) {
    Hw(port).HwDestroy(port->hwContext);
    port->hwContext = nullptr;
    port->binding = nullptr;
  }

  if (port->writeDoneEvent != nullptr) kernel::CloseHandle(port->writeDoneEvent);
  if (port->readEvent != nullptr) kernel::CloseHandle(port->readEvent);

  kernel::DeleteLock(&port->readLock);
  kernel::DeleteLock(&port->writeLock);
  kernel::DeleteLock(&port->rxLock);
  kernel::DeleteLock(&port->txLock);
  kernel::DeleteLock(&port->settingsLock);
  kernel::DeleteLock(&port->flowLock);
  kernel::DeleteLock(&port->listLock);
  kernel::DeleteLock(&port->openLock);

  if (port->rxRing.Storage() != nullptr) kernel::FreeMemory(port->rxRing.Storage());
  // The record was built by placement new in kernel memory, so its destructor is called by hand
  // before the memory is freed.
  port->~PortContext();
  kernel::FreeMemory(port);
  return TRUE;
}

BOOL COM_PreDeinit(PortContext* port) {
  if (port == nullptr) {
    kernel::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Device-only opens are not counted, and COM_PreClose has nothing to wake for them.
  if (port->openCount.load() != 0) {
    kernel::EnterLock(&port->openLock);
    // COM_PreClose leaves the record linked, so a plain walk is enough here.
    for (ListEntry* entry = port->opens.next; entry != &port->opens; entry = entry->next) {
      COM_PreClose(entry->owner);
    }
    kernel::LeaveLock(&port->openLock);
  }
  if (port->hwContext != nullptr && port->binding != nullptr && port->table != nullptr) {
    Hw(port).HwResetPort(port->hwContext);
  }
  return TRUE;
}

DWORD COM_PowerUp(PortContext* port) {
  if (port == nullptr || port->binding == nullptr || port->table == nullptr) return 0;
  return Hw(port).HwResume(port->hwContext);
}

DWORD COM_PowerDown(PortContext* port) {
  if (port == nullptr || port->binding == nullptr || port->table == nullptr) return 0;
  return Hw(port).HwSuspend(port->hwContext);
}

DWORD COM_Seek(OpenContext*, LONG, DWORD) { return kComRefused; }

BOOL ComDllEntry(void* module, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) kernel::StopThreadNotifications(module);
  return TRUE;
}
