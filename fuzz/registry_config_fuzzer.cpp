// The registry-file parser with the host's configuration reader and comhost's
// configuration editing behind it: any text is refused with a message or
// read into ports the host checked, within bounded time and memory (deep
// keys, long lines, values of the wrong type or out of range among them).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/registry.h"
#include "tools/host_config.h"
#include "tools/serve_plan.h"

namespace {

bool OneLine(const std::string& text) { return !text.empty() && text.find('\n') == std::string::npos; }

// What ReadPortConfigs promises of every port it answers.
bool Sound(const tools::PortConfig& port) {
  if (port.priority256 && *port.priority256 > 255) return false;
  for (const std::string& note : port.notes) {
    if (!OneLine(note) || (note.rfind("note: ", 0) != 0 && note.rfind("warning: ", 0) != 0)) return false;
  }
  // Each value the host reads is of its type, or absent.
  const std::string hostKey = "Host\\Ports\\" + port.name;
  for (const char* name : {"Index", "IoBase", "IoLen", "Irq", "SysIntr", "DeviceArrayIndex", "WaterMarker", "NoModel"}) {
    auto type = host::ReadRegistryType(port.deviceKey, name);
    if (type && *type != REG_DWORD) return false;
  }
  for (const char* name : {"Line", "Peer", "TcpAddress", "Bus", "Uart", "PtyLink"}) {
    auto type = host::ReadRegistryType(hostKey, name);
    if (type && *type != REG_SZ) return false;
  }
  std::string address;
  if (!tools::ParseTcpAddress(port.tcpAddress, &address) || address != port.tcpAddress) return false;
  if (!port.model) return true;
  return port.stride != 0 && port.length >= 8ull * port.stride && port.hasIrq && port.irq <= 255 &&
         port.hasSysIntr && port.sysIntr != 0 && port.sysIntr != 0xFFFFFFFFu && port.hasDeviceArrayIndex &&
         port.interfaceType != InterfaceTypeUndefined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  host::ClearRegistry();
  std::string error;
  if (!host::LoadRegistryText(text, "fuzz.reg", &error)) {
    if (!OneLine(error) || error.rfind("fuzz.reg:", 0) != 0) __builtin_trap();
    return 0;
  }
  std::vector<tools::PortConfig> ports;
  error.clear();
  if (!tools::ReadPortConfigs(&ports, &error)) {
    if (!OneLine(error) || error.rfind("[HKEY_LOCAL_MACHINE\\", 0) != 0) __builtin_trap();
  } else {
    if (ports.empty()) __builtin_trap();  // a file without ports is refused
    for (const tools::PortConfig& port : ports) {
      if (!Sound(port)) __builtin_trap();
    }
  }
  // Written out and read back, the tree is the same.
  const std::string dumped = host::DumpRegistry();
  host::ClearRegistry();
  if (!host::LoadRegistryText(dumped, "dump", &error) || host::DumpRegistry() != dumped) __builtin_trap();
  // comhost's road: the file edited by the options and written out again.
  tools::ServeRequest request;
  request.unpaced = true;
  std::string edited;
  std::vector<std::string> notes;
  error.clear();
  if (!tools::EditConfiguration(text, "fuzz.reg", request, &edited, &notes, &error)) {
    if (!OneLine(error) || error.rfind("fuzz.reg", 0) != 0) __builtin_trap();
    return 0;
  }
  if (!host::LoadRegistryText(edited, "edited", &error)) __builtin_trap();
  return 0;
}
