/*
 * Sends each power request to a port over a handle opened just for it, so none is kept between
 * calls. The two typed requests supply a code and an output buffer and go through SendRequest.
 */
#include "devmgr/power_manager.h"

#include "devmgr/device_manager.h"
#include "platform/kernel.h"

namespace devmgr {

BOOL PowerManager::SendRequest(LPCWSTR portName, DWORD code, void* input, DWORD inputSize, void* output,
                               DWORD outputSize, DWORD* bytesReturned) {
  HANDLE handle = devices.Open(portName, DEVICE_ONLY_ACCESS, 0);
  if (handle == INVALID_HANDLE_VALUE) return FALSE;
  BOOL ok = devices.IoControl(handle, code, input, inputSize, output, outputSize, bytesReturned);
  // The close may change the last error, so the request's own is read first and put back
  // afterwards.
  DWORD error = kernel::GetLastError();
  devices.Close(handle);
  kernel::SetLastError(error);
  return ok;
}

BOOL PowerManager::QueryCapabilities(LPCWSTR portName, POWER_CAPABILITIES* capabilities) {
  DWORD returned = 0;
  return SendRequest(portName, IOCTL_POWER_CAPABILITIES, nullptr, 0, capabilities, sizeof(POWER_CAPABILITIES),
                     &returned);
}

BOOL PowerManager::SetDevicePower(LPCWSTR portName, CEDEVICE_POWER_STATE state, CEDEVICE_POWER_STATE* reached) {
  // One word carries the wanted state out and the reported state back.
  DWORD word = static_cast<DWORD>(state);
  DWORD returned = 0;
  BOOL ok = SendRequest(portName, IOCTL_POWER_SET, nullptr, 0, &word, sizeof(word), &returned);
  if (ok && reached != nullptr) *reached = static_cast<CEDEVICE_POWER_STATE>(static_cast<int>(word));
  return ok;
}

}  // namespace devmgr
