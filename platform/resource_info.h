// The platform's published descriptions of a device's resources, read from the
// device key: its I/O windows and its interrupt. Each starts with its size in
// bytes, which the caller presets.
#pragma once

#include "platform/types.h"

constexpr DWORD kMaxDeviceWindows = 6;

struct DEVICE_WINDOW {
  DWORD dwBase;
  DWORD dwLen;
};

struct DDKWINDOWINFO {
  DWORD cbSize;
  DWORD dwBusNumber;
  DWORD dwInterfaceType;
  DWORD dwNumIoWindows;
  DEVICE_WINDOW ioWindows[kMaxDeviceWindows];
  DWORD dwNumMemWindows;
  DEVICE_WINDOW memWindows[kMaxDeviceWindows];
};
static_assert(sizeof(DDKWINDOWINFO) == 116, "I/O-window description is 116 bytes");
static_assert(offsetof(DDKWINDOWINFO, ioWindows) == 16, "I/O-window description layout");

constexpr DWORD kDeviceNameChars = 64;

struct DDKISRINFO {
  DWORD cbSize;
  DWORD dwIrq;
  DWORD dwSysintr;
  WCHAR16 szIsrDll[kDeviceNameChars];
  WCHAR16 szIsrHandler[kDeviceNameChars];
};
static_assert(sizeof(DDKISRINFO) == 268, "interrupt description is 268 bytes");
static_assert(offsetof(DDKISRINFO, szIsrDll) == 12, "interrupt description layout");
static_assert(offsetof(DDKISRINFO, szIsrHandler) == 140, "interrupt description layout");
