#include "driver/device/scoped_lock.h"
#include "driver/uart16550/uart16550.h"
#include "platform/devkit.h"
#include "platform/kernel.h"
#include "platform/resource_info.h"

Uart16550::Uart16550(LPCWSTR activePath, PortContext* coreContext, HwBinding* binding)
    : PortDevice(activePath, coreContext, binding),
      txFifoEnabled(false),
      txSpaceEvent(kernel::CreateEvent(FALSE, FALSE)),
      txFlowBlocked(0),
      rxCancelled(0),
      waterMarker(kDefaultWaterMarker),
      regs(nullptr),
      regBase(0),
      regIsIo(true),
      regStride(kDefaultRegStride),
      activeKey(HKEY_LOCAL_MACHINE, activePath),
      sysIntr(-1),
      intrEvent(nullptr),
      interruptThread(this) {}

BOOL Uart16550::Setup() {
  if (!PortDevice::Setup()) return FALSE;
  if (!deviceKey.IsOpen() || txSpaceEvent == nullptr) return FALSE;

  DDKISRINFO interruptInfo{};
  interruptInfo.cbSize = sizeof(interruptInfo);
  if (deviceKey.ReadInterruptInfo(&interruptInfo) != 0) return FALSE;
  sysIntr = static_cast<LONG>(interruptInfo.dwSysintr);
  if (sysIntr != -1 && sysIntr != 0) intrEvent = kernel::CreateEvent(FALSE, FALSE);
  if (intrEvent == nullptr) return FALSE;
  if (!kernel::TieInterruptToEvent(static_cast<DWORD>(sysIntr), intrEvent)) {
    sysIntr = -1;  // never owned: destruction must not disable it
    return FALSE;
  }

  DWORD value = kDefaultWaterMarker;
  if (!deviceKey.QueryValue(L"WaterMarker", &value, sizeof(value))) value = kDefaultWaterMarker;
  waterMarker = value;

  if (!LocateRegisters()) return FALSE;
  return MakeRegisterAccessor();
}

BOOL Uart16550::LocateRegisters() {
  if (regBase != 0) return TRUE;

  DWORD stride = kDefaultRegStride;
  if (!deviceKey.QueryValue(L"RegStride", &stride, sizeof(stride))) stride = kDefaultRegStride;
  regStride = stride;

  DEVICE_WINDOW window{};
  DWORD busNumber = 0;
  DWORD interfaceType = 0;
  if (!ReadRegisterWindow(&window, &busNumber, &interfaceType)) return FALSE;

  DWORD addressSpace = 1;  // in: I/O space
  ULONGLONG translated = 0;
  if (!devkit::TranslateBusAddress(busHandle, interfaceType, busNumber, ULONGLONG{window.dwBase}, &addressSpace,
                                   &translated)) {
    return FALSE;
  }
  if (addressSpace != 0) {
    regBase = static_cast<std::uintptr_t>(translated & 0xFFFFFFFFu);
    regIsIo = true;
  } else {
    regBase = reinterpret_cast<std::uintptr_t>(devkit::MapPhysicalMemory(translated, window.dwLen, TRUE));
    regIsIo = false;
  }
  return regBase != 0 ? TRUE : FALSE;
}

BOOL Uart16550::ReadRegisterWindow(DEVICE_WINDOW* window, DWORD* busNumber, DWORD* interfaceType) {
  DDKWINDOWINFO windowInfo{};
  windowInfo.cbSize = sizeof(windowInfo);
  if (deviceKey.ReadIoWindowInfo(&windowInfo) != 0) return FALSE;
  if (windowInfo.dwNumIoWindows < 1) return FALSE;
  *window = windowInfo.ioWindows[0];
  // In 64 bits: a stride from the registry must not wrap the size needed.
  if (window->dwBase == 0 || ULONGLONG{window->dwLen} < ULONGLONG{kUartRegisterCount} * regStride) return FALSE;

  *busNumber = windowInfo.dwBusNumber;
  *interfaceType = windowInfo.dwInterfaceType;
  if (activeKey.IsOpen()) {
    DWORD overriding = 0;
    if (activeKey.QueryValue(L"InterfaceType", &overriding, sizeof(overriding))) *interfaceType = overriding;
  }
  return TRUE;
}

BOOL Uart16550::MakeRegisterAccessor() {
  if (regs != nullptr) return TRUE;
  if (regBase == 0) return FALSE;
  if (regIsIo) {
    regs = kernel::NewObject<UartRegisters>(regBase, regStride);
  } else {
    regs = kernel::NewObject<MappedUartRegisters>(regBase, regStride);
  }
  if (regs != nullptr && !regs->HasBase()) {
    kernel::DeleteObject(regs);
    regs = nullptr;
  }
  return regs != nullptr ? TRUE : FALSE;
}

BOOL Uart16550::Start() {
  // Clears what the chip reports from before it was ours, before the
  // interrupt thread runs. A chip that never stops reporting (a window that
  // reads 0) is left as it is after 4096 passes.
  if (regs != nullptr) {
    ScopedLock hold(&deviceLock);
    for (unsigned pass = 0; pass < kStartDrainPasses; ++pass) {
      if ((regs->LoadIir() & Iir::kNoInterruptPending) != 0) break;
      ArmReceive(TRUE);
      ArmModem(TRUE);
      ArmLineStatus(TRUE);
    }
  }

  PortDevice::Start();
  interruptThread.SetPriority(static_cast<int>(threadPriority));
  return interruptThread.Resume();
}

void Uart16550::StopInterruptThread() {
  if (intrEvent == nullptr || interruptThreadStopped != 0) return;
  interruptThreadStopped = 1;
  // The flag is written before and after the wake, and the loop reads it
  // after every wake-up and before every IIR read.
  interruptThread.RequestStop();
  interruptThread.Resume();  // a thread that never started runs only to see the flag
  kernel::SetEvent(intrEvent);
  interruptThread.RequestStop();
  if (!interruptThread.WaitForExit(kInterruptThreadExitWaitMs)) {
    // Ended now rather than by the member's destruction, so that a thread
    // stuck in a dispatch cannot touch the register object freed below.
    interruptThread.Terminate();
  }
}

Uart16550::~Uart16550() {
  // A resume report dispatches into this object's operations: it must end
  // before any of them loses its registers.
  StopResumeReporter();
  if (regs != nullptr) ArmModem(FALSE);  // DTR, RTS and OUT2 low; no modem interrupt
  if (intrEvent != nullptr) {
    StopInterruptThread();
    if (sysIntr != -1) kernel::DisableInterrupt(static_cast<DWORD>(sysIntr));
    kernel::CloseHandle(intrEvent);
    intrEvent = nullptr;
  }
  kernel::DeleteObject(regs);
  regs = nullptr;
  if (txSpaceEvent != nullptr) kernel::CloseHandle(txSpaceEvent);
  txSpaceEvent = nullptr;
  if (regBase != 0 && !regIsIo) devkit::UnmapPhysicalMemory(reinterpret_cast<void*>(regBase), 0);
  regBase = 0;
  // interruptThread, declared last, goes first: it terminates a thread that
  // never had an intrEvent to be stopped with; then activeKey closes, then
  // PortDevice.
}
