// The entry points of a stream driver as the device manager calls them. The
// serial driver's COM_ entry points are the one production table; tests may
// hand the device manager a table of their own.
#pragma once

#include "platform/types.h"

struct PortContext;
struct OpenContext;

namespace devmgr {

struct StreamDriver {
  PortContext* (*init)(LPCWSTR activePath);
  BOOL (*deinit)(PortContext* port);
  BOOL (*preDeinit)(PortContext* port);
  OpenContext* (*open)(PortContext* port, DWORD access, DWORD shareMode);
  BOOL (*close)(OpenContext* open);
  BOOL (*preClose)(OpenContext* open);
  DWORD (*read)(OpenContext* open, void* buffer, DWORD length);
  DWORD (*write)(OpenContext* open, const void* buffer, DWORD length);
  BOOL (*ioControl)(OpenContext* open, DWORD code, BYTE* input, DWORD inputSize, BYTE* output, DWORD outputSize,
                    DWORD* bytesReturned);
  DWORD (*powerUp)(PortContext* port);
  DWORD (*powerDown)(PortContext* port);
};

// The serial driver's entry points.
const StreamDriver& SerialDriver();

}  // namespace devmgr
