// The registry-file parser with the host's configuration reader behind it:
// any text is refused with a message or read into ports the host checked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/registry.h"
#include "tools/host_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  host::ClearRegistry();
  std::string error;
  if (!host::LoadRegistryText(text, "fuzz.reg", &error)) {
    if (error.empty() || error.rfind("fuzz.reg:", 0) != 0) __builtin_trap();
    return 0;
  }
  std::vector<tools::PortConfig> ports;
  error.clear();
  if (!tools::ReadPortConfigs(&ports, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  if (ports.empty()) __builtin_trap();  // a file without ports is refused
  for (const tools::PortConfig& port : ports) {
    if (port.model && (port.stride == 0 || port.length < 8ull * port.stride)) __builtin_trap();
  }
  // Written out and read back, the tree is the same.
  const std::string dumped = host::DumpRegistry();
  host::ClearRegistry();
  if (!host::LoadRegistryText(dumped, "dump", &error) || host::DumpRegistry() != dumped) __builtin_trap();
  return 0;
}
