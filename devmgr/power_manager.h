// The host's power manager: it reaches a port through a device-only open
// (access 0x100), which coexists with the applications' opens, and sends the
// device power requests on it.
#pragma once

#include "platform/comm_records.h"
#include "platform/types.h"

namespace devmgr {

class DeviceManager;

class PowerManager {
 public:
  explicit PowerManager(DeviceManager& devices) : devices(devices) {}

  // IOCTL_POWER_CAPABILITIES; from then on the device leaves its power to
  // these requests. FALSE with the last error of the open or the request.
  BOOL QueryCapabilities(LPCWSTR portName, POWER_CAPABILITIES* capabilities);
  // IOCTL_POWER_SET with the state wanted; *reached gets the state the device
  // reports afterwards (may be null).
  BOOL SetDevicePower(LPCWSTR portName, CEDEVICE_POWER_STATE state, CEDEVICE_POWER_STATE* reached);
  // Any power request, for the ones the device refuses (0x321004, 0x32100C,
  // 0x321018).
  BOOL SendRequest(LPCWSTR portName, DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                   DWORD* bytesReturned);

 private:
  DeviceManager& devices;
};

}  // namespace devmgr
