// The registry side of activation: the device key's naming values and the
// active key the driver's init is given.
#pragma once

#include <string>

#include "platform/types.h"

namespace devmgr {

struct PortNaming {
  std::wstring prefix;  // "Prefix", e.g. COM
  DWORD index = 0;      // "Index", 0..9
};

// FALSE with last error 2 when the key does not exist, 87 when "Prefix" is
// not three letters or "Index" is missing or above 9.
BOOL ReadPortNaming(const std::wstring& deviceKeyPath, PortNaming* naming);

// Creates HKEY_LOCAL_MACHINE\Drivers\Active\NN with "Key" = the device key
// path and "Name" = the port name; answers its path, empty on failure.
std::wstring CreateActiveKey(const std::wstring& deviceKeyPath, const std::wstring& portName);
void DeleteActiveKey(const std::wstring& activeKeyPath);

}  // namespace devmgr
