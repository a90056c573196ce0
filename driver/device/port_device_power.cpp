#include "driver/device/port_device.h"

#include "platform/devkit.h"

namespace {

bool IsOffState(int state) { return state == D3 || state == D4; }

BOOL RefuseRequest() {
  kernel::SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

}  // namespace

int PowerStateCallback(void* context, int state) {
  if (context == nullptr) return state;
  auto* device = static_cast<PortDevice*>(context);
  device->ChangePowerState(static_cast<CEDEVICE_POWER_STATE>(state));
  return device->CurrentPowerState();
}

// The buffers come straight from the caller of the control request, so every
// access to them is guarded: a bad pointer refuses the request instead of
// bringing the driver down.
BOOL PortDevice::HandleControl(DWORD code, BYTE* /*input*/, DWORD /*inputSize*/, BYTE* output,
                               DWORD outputSize, DWORD* bytesReturned) {
  switch (code) {
    case IOCTL_POWER_CAPABILITIES: {
      if (output == nullptr || outputSize < sizeof(POWER_CAPABILITIES) || bytesReturned == nullptr) {
        return RefuseRequest();
      }
      powerByRequest.store(1);
      POWER_CAPABILITIES caps;
      CopyPowerCaps(&caps);
      const DWORD returned = sizeof(caps);
      if (!kernel::GuardedWrite(output, &caps, sizeof(caps)) ||
          !kernel::GuardedWrite(bytesReturned, &returned, sizeof(returned))) {
        return RefuseRequest();
      }
      return TRUE;
    }
    case IOCTL_POWER_SET: {
      if (output == nullptr || outputSize < sizeof(DWORD) || bytesReturned == nullptr ||
          powerArbiter == INVALID_HANDLE_VALUE) {
        return RefuseRequest();
      }
      powerByRequest.store(1);
      int state = 0;
      if (!kernel::GuardedRead(&state, output, sizeof(state))) return RefuseRequest();
      // Only exactly 1 means accepted; any other answer is a refusal.
      if (devkit::RequestPowerState(powerArbiter, state, 0) != 1) return RefuseRequest();
      const int reached = devkit::ReadPowerState(powerArbiter);
      const DWORD returned = sizeof(reached);
      if (!kernel::GuardedWrite(output, &reached, sizeof(reached)) ||
          !kernel::GuardedWrite(bytesReturned, &returned, sizeof(returned))) {
        return RefuseRequest();
      }
      return TRUE;
    }
    default:
      return RefuseRequest();
  }
}

BOOL PortDevice::ResetPowerState() {
  powerState.store(D0);
  powerByRequest.store(0);
  powerCaps.DeviceDx = kSupportedPowerStates;
  return TRUE;
}

// Unless the power manager has taken over the device's power.
BOOL PortDevice::SystemSuspend() {
  if (powerByRequest.load() == 0) {
    SaveHardwareState();
    if (busHandle != nullptr) devkit::SetDevicePowerStateThroughBus(busHandle, D4, nullptr);
  }
  return TRUE;
}

BOOL PortDevice::SystemResume() {
  if (powerByRequest.load() == 0) {
    if (busHandle != nullptr) devkit::SetDevicePowerStateThroughBus(busHandle, D0, nullptr);
    RestoreHardwareState();
  }
  resumed.store(1);
  if (resumeReporter != nullptr) resumeReporter->Wake();
  return TRUE;
}

// The restore after leaving D3 / D4 happens even when the bus refused the new
// state; the resume is reported with the next PostInterrupts.
BOOL PortDevice::ChangePowerState(CEDEVICE_POWER_STATE state) {
  const int old = powerState.load();
  if (state == old || state == PwrDeviceUnspecified) return TRUE;
  if (!IsOffState(old) && IsOffState(state)) SaveHardwareState();
  BOOL result = FALSE;
  if (busHandle != nullptr && devkit::SetDevicePowerStateThroughBus(busHandle, state, nullptr)) {
    powerState.store(state);
    result = TRUE;
  }
  if (IsOffState(old) && !IsOffState(state)) {
    RestoreHardwareState();
    resumed.store(1);
  }
  return result;
}

CEDEVICE_POWER_STATE PortDevice::CurrentPowerState() {
  return static_cast<CEDEVICE_POWER_STATE>(powerState.load());
}

POWER_CAPABILITIES* PortDevice::CopyPowerCaps(POWER_CAPABILITIES* caps) {
  if (caps != nullptr) *caps = powerCaps;
  return caps;
}
