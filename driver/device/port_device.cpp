/*
 * Builds and tears down the port, opens and closes it, and feeds interrupt bits to the core's
 * dispatcher. PostInterrupts gathers bits in pendingIntr, reports a waiting resume and then runs
 * the dispatcher, which fetches the bits through TakePendingInterrupts. intrLock guards that
 * hand-over, while isOpen changes by atomic exchange so that one caller wins each open or close.
 */
#include "driver/device/port_device.h"

#include "driver/core/core_services.h"
#include "driver/device/scoped_lock.h"
#include "platform/devkit.h"

PortDevice::PortDevice(LPCWSTR activePath, PortContext* coreContext, HwBinding* binding)
    : deviceKey(activePath),
      coreContext(coreContext),
      binding(binding),
      busHandle(nullptr),
      isOpen(0),
      powerState(D0),
      powerByRequest(0),
      powerCaps{},
      resumed(0),
      resumeReporter(nullptr),
      powerArbiter(INVALID_HANDLE_VALUE),
      powerClaim(0),
      deviceLock{},
      pendingIntr(0),
      intrLock{},
      threadPriority(kDefaultThreadPriority),
      dcb{},
      commProp{},
      irMode(0),
      wiredMode(0),
      rxBufferSize(0),
      lineErrors(0) {
  kernel::InitialiseLock(&deviceLock);
  kernel::InitialiseLock(&intrLock);
  busHandle = devkit::CreateBusAccessHandle(activePath);
  DWORD priority = 0;
  threadPriority = deviceKey.QueryValue(L"Priority256", &priority, sizeof(priority)) ? priority
                                                                                    : kDefaultThreadPriority;
}

PortDevice::~PortDevice() {
  PortDevice::ArmInterrupts(FALSE);
  if (powerArbiter != INVALID_HANDLE_VALUE) devkit::ClosePowerArbiter(powerArbiter);
  if (busHandle != nullptr) devkit::CloseBusAccessHandle(busHandle);
  StopResumeReporter();
  kernel::DeleteLock(&intrLock);
  kernel::DeleteLock(&deviceLock);
  // deviceKey closes itself as the last member to go.
}

void PortDevice::StopResumeReporter() {
  // The member is cleared before the object is destroyed, because SystemResume tests it before
  // calling Wake.
  ResumeReporter* reporter = resumeReporter;
  resumeReporter = nullptr;
  kernel::DeleteObject(reporter);
}

BOOL PortDevice::Setup() {
  ResetPowerState();
  if (resumeReporter == nullptr) {
    resumeReporter = kernel::NewObject<ResumeReporter>(this);
    // A reporter without its event has a thread that ends at once, so it is dropped here and the
    // null member makes Setup answer FALSE.
    if (resumeReporter != nullptr && !resumeReporter->HasWakeEvent()) StopResumeReporter();
  }
  powerArbiter = devkit::CreatePowerArbiter(&PowerStateCallback, this, 1, 1000);
  DWORD size = 0;
  rxBufferSize = deviceKey.QueryValue(L"RxBufferSize", &size, sizeof(size)) ? size : 0;
  return deviceKey.IsOpen() && resumeReporter != nullptr && powerArbiter != INVALID_HANDLE_VALUE;
}

BOOL PortDevice::Start() {
  ArmInterrupts(TRUE);
  return ArmModem(TRUE);
}

void PortDevice::ResetDevice() {}

BOOL PortDevice::OpenDevice() {
  // The exchange answers the old value: the first caller gets 0 and goes on, a second gets 1 and
  // leaves without touching the claim or the hardware.
  if (isOpen.exchange(1) != 0) return FALSE;
  powerClaim = devkit::TakePowerClaim(powerArbiter, 0);
  LoadDefaults();
  ArmLineStatus(TRUE);
  ArmReceive(TRUE);
  ArmTransmit(TRUE);
  return TRUE;
}

BOOL PortDevice::CloseDevice() {
  if (isOpen.exchange(0) != 1) return FALSE;
  ArmTransmit(FALSE);
  ArmReceive(FALSE);
  ArmLineStatus(FALSE);
  devkit::ReleasePowerClaim(powerArbiter, powerClaim);
  powerClaim = 0;
  return TRUE;
}

BOOL PortDevice::ArmInterrupts(BOOL /*enable: the base clears either way*/) {
  ScopedLock hold(&intrLock);
  pendingIntr = 0;
  return TRUE;
}

BOOL PortDevice::PostInterrupts(DWORD bits) {
  {
    ScopedLock hold(&intrLock);
    // Bits add up until they are taken: 0x1 pending and 0x4 posted give 0x5.
    pendingIntr |= bits;
  }

  // Outside intrLock: the report reaches the core, which takes the opens' locks.
  if (resumed.exchange(0) != 0) {
    // The exchange has already cleared the flag, so one resume is reported once even if two
    // threads arrive together. An open port gets EV_POWER; a closed one notifies the platform if
    // carrier is present.
    if (isOpen.load() != 0) {
      ReportEvents(EV_POWER, 0);
    } else if ((ReadModemLines() & MS_RLSD_ON) != 0) {
      kernel::NotifyPlatformEvent(NOTIFICATION_EVENT_RS232_DETECTED);
    }
  }

  {
    ScopedLock hold(&intrLock);
    DispatchInterrupts(coreContext);
  }
  return TRUE;
}

// The dispatcher calls it with intrLock already held.
DWORD PortDevice::TakePendingInterrupts() {
  // Reading and clearing share one hold, so a bit posted in between cannot be lost.
  ScopedLock hold(&intrLock);
  const DWORD bits = pendingIntr;
  pendingIntr = 0;
  return bits;
}

DWORD PortDevice::RxBufferBytes() { return rxBufferSize; }
