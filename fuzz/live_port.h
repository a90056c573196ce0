// COM1 on a loopback plug, unpaced, built once and open for the whole run:
// the port the fuzz targets send their requests to.
#pragma once

#include <memory>
#include <string>

#include "devmgr/comm_api.h"
#include "tests/support/registry_text.h"
#include "tools/host_system.h"

namespace fuzz {

struct LivePort {
  LivePort() {
    const std::string registry = test_support::PortKeys(1).AtStandardPlace().Loopback().Host("Paced", 0).Text();
    std::string error;
    system = tools::HostSystem::FromRegistryText(registry, &error);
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
