// COM1 on a loopback plug, unpaced, built once and open for the whole run:
// the port the fuzz targets send their requests to.
#pragma once

#include <memory>
#include <string>

#include "devmgr/comm_api.h"
#include "tools/host_system.h"

namespace fuzz {

struct LivePort {
  LivePort() {
    static const char kRegistry[] =
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial1]\n"
        "\"Prefix\"=\"COM\"\n\"Index\"=dword:1\n\"DeviceArrayIndex\"=dword:1\n"
        "\"IoBase\"=dword:3F8\n\"Irq\"=dword:4\n\"SysIntr\"=dword:14\n"
        "[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1]\n\"Line\"=\"loopback\"\n\"Paced\"=dword:0\n";
    std::string error;
    system = tools::HostSystem::FromRegistryText(kRegistry, &error);
    if (system == nullptr) __builtin_trap();
    handle = CreateFile(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) __builtin_trap();
  }
  std::unique_ptr<tools::HostSystem> system;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

inline LivePort& Com1() {
  static LivePort* live = new LivePort;  // lives as long as the process
  return *live;
}

}  // namespace fuzz
