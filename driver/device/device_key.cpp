/*
 * Opens one registry key in either of two ways and passes reads on to the kernel layer. The two
 * description readers test for a null key before they call the platform, while QueryValue hands
 * the key on as it is.
 */
#include "driver/device/device_key.h"

#include "platform/kernel.h"

namespace {
constexpr DWORD kNoDescription = 1;
}

DeviceKey::DeviceKey(LPCWSTR activePath) : key(nullptr) {
  if (activePath != nullptr) key = kernel::OpenDeviceKey(activePath);
}

DeviceKey::DeviceKey(HKEY root, LPCWSTR subkeyPath) : key(nullptr) {
  if (subkeyPath == nullptr) return;
  // A failed open puts the handle back to null, whatever the call left in it, since IsOpen and the
  // destructor go by null alone.
  if (kernel::OpenRegistryKey(root, subkeyPath, 0, 0, &key) != ERROR_SUCCESS) key = nullptr;
}

DeviceKey::~DeviceKey() {
  if (key != nullptr) kernel::CloseRegistryKey(key);
}

BOOL DeviceKey::QueryValue(LPCWSTR name, void* buffer, DWORD size) {
  DWORD type = 0;
  DWORD sizeInOut = size;
  const LONG status =
      kernel::QueryRegistryValue(key, name, nullptr, &type, static_cast<BYTE*>(buffer), &sizeInOut);
  return status == ERROR_SUCCESS ? TRUE : FALSE;
}

DWORD DeviceKey::ReadIoWindowInfo(DDKWINDOWINFO* info) {
  if (info == nullptr || key == nullptr) return kNoDescription;
  info->cbSize = sizeof(DDKWINDOWINFO);
  return kernel::ReadIoWindowDescription(key, info);
}

DWORD DeviceKey::ReadInterruptInfo(DDKISRINFO* info) {
  if (info == nullptr || key == nullptr) return kNoDescription;
  info->cbSize = sizeof(DDKISRINFO);
  return kernel::ReadInterruptDescription(key, info);
}
