// One open registry key of the hardware side: opened when constructed, closed
// when destroyed. A key that could not be opened is null; every query on it
// then fails, so each reader falls back to its default.
#pragma once

#include "platform/resource_info.h"
#include "platform/types.h"

class DeviceKey {
 public:
  // The device key of the active device named by the path; a null path opens
  // nothing.
  explicit DeviceKey(LPCWSTR activePath);
  // A subkey of a root key (e.g. HKEY_LOCAL_MACHINE); a null path opens nothing.
  DeviceKey(HKEY root, LPCWSTR subkeyPath);
  ~DeviceKey();
  DeviceKey(const DeviceKey&) = delete;
  DeviceKey& operator=(const DeviceKey&) = delete;

  BOOL IsOpen() const { return key != nullptr ? TRUE : FALSE; }

  // Reads one value into buffer; TRUE when the platform read it. Neither the
  // value's type nor the size read is checked; on FALSE the caller puts its
  // default into the buffer itself.
  BOOL QueryValue(LPCWSTR name, void* buffer, DWORD size);
  // Registry status: 0 when the description was read, 1 without a key or a
  // description record.
  DWORD ReadIoWindowInfo(DDKWINDOWINFO* info);
  DWORD ReadInterruptInfo(DDKISRINFO* info);

 private:
  HKEY key;
};
