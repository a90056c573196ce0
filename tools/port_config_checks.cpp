// The refusals of configurations the host would otherwise accept and run
// wrongly. Each names the key and the value that must change.
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/host_config.h"

namespace tools {

namespace {

constexpr char kBuiltIn[] = "Drivers\\BuiltIn";
constexpr DWORD kHighestIndex = 9;
constexpr DWORD kRegisterCount = 8;
constexpr DWORD kInternalInterface = 0;

std::string HostKey(const PortConfig& port) { return "Host\\Ports\\" + port.name; }

// Takes the lowest four bits each round and puts the digit in front: 0x2F8 yields 8, then F, then
// 2. The do-while runs at least once, so zero gives "0x0" and not a bare "0x".
std::string Hex(DWORD value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + text;
}

bool IsPrefix(const std::string& prefix) {
  if (prefix.size() != 3) return false;
  for (char c : prefix) {
    // The cast matters because isalpha is undefined for a negative char, which a non-ASCII byte
    // can be.
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Treats each window as base up to, but not including, base + length. Windows of 8 bytes at 0x3F8
// and 0x400 therefore touch without overlapping. The ends are 64-bit so that a window reaching the
// top of the address space does not wrap to a small end.
bool Overlap(const PortConfig& a, const PortConfig& b) {
  const std::uint64_t aEnd = std::uint64_t{a.base} + a.length;
  const std::uint64_t bEnd = std::uint64_t{b.base} + b.length;
  return a.base < bEnd && b.base < aEnd;
}

// Both conditions are needed for a port to share its IRQ; CheckSharedLines reports whichever one
// is missing.
bool RunsTheVariant(const PortConfig& port) { return port.deviceArrayIndex == 0 && !port.isrDll.empty(); }

// Checks one port on its own and stops at the first fault. The prefix and index apply to any port;
// the window checks after them matter only when a model will be placed there.
bool CheckDeviceKey(const PortConfig& port, std::string* error) {
  if (!IsPrefix(port.prefix)) {
    *error = ValueError(port.deviceKey, "Prefix", "\"" + port.prefix + "\"", "a prefix is three letters, such as \"COM\"");
    return false;
  }
  if (port.index > kHighestIndex) {
    *error = ValueError(port.deviceKey, "Index", DwordText(port.index), "a port index is 0 to 9");
    return false;
  }
  if (!port.model) return true;  // nothing is placed at the window: the host tolerates its failure
  if (!port.hasIoBase) {
    *error = ValueError(port.deviceKey, "IoBase", "", "missing; the port's register window needs a base");
    return false;
  }
  // A zero stride has to be caught before the length check, since 8 x 0 would let any length pass.
  if (port.stride == 0) {
    *error = ValueError(port.deviceKey, "RegStride", DwordText(port.stride),
                        "the registers must be at least one byte apart");
    return false;
  }
  // With a stride of 4 the window needs 32 bytes, so a length of 8 is refused. The product is
  // 64-bit because a very large stride would wrap in 32 bits and look small.
  if (std::uint64_t{port.length} < std::uint64_t{kRegisterCount} * port.stride) {
    *error = ValueError(port.deviceKey, "IoLen", DwordText(port.length),
                        "the window must hold the 8 registers, at least 8 x \"RegStride\" (" +
                            DwordText(port.stride) + ") bytes");
    return false;
  }
  return true;
}

// Groups the ports that have a model by IRQ. If two ports sit on IRQ 4 and only one runs the
// shared-interrupt variant, the other one is reported.
bool CheckSharedLines(const std::vector<PortConfig>& ports, std::string* error) {
  std::map<DWORD, std::vector<const PortConfig*>> byIrq;
  for (const PortConfig& port : ports) {
    if (port.model) byIrq[port.irq].push_back(&port);
  }
  for (const auto& [irq, sharing] : byIrq) {
    if (sharing.size() < 2) continue;
    for (const PortConfig* port : sharing) {
      if (RunsTheVariant(*port)) continue;
      // Names a different port of the group in the message; the size check above guarantees that a
      // second entry exists.
      const PortConfig* other = sharing[0] == port ? sharing[1] : sharing[0];
      const std::string reason = port->name + " shares IRQ " + std::to_string(irq) + " with " + other->name +
                                 "; a shared line needs the shared-interrupt 16550 (\"DeviceArrayIndex\" 0 and an "
                                 "\"IsrDll\") on every port of it";
      *error = port->deviceArrayIndex != 0
                   ? ValueError(port->deviceKey, "DeviceArrayIndex", DwordText(port->deviceArrayIndex), reason)
                   : ValueError(port->deviceKey, "IsrDll", "", "missing; " + reason);
      return false;
    }
  }
  return true;
}

// The driver asks for an I/O port; the host answers memory where only memory
// claims the address, and where both do, only for the Internal interface.
bool CheckWindowsAcrossBuses(const std::vector<PortConfig>& ports, std::string* error) {
  for (const PortConfig& memory : ports) {
    if (!memory.model || memory.bus != BusKind::Memory || memory.interfaceType == kInternalInterface) continue;
    for (const PortConfig& io : ports) {
      // Only a memory window against an I/O window is of interest here; two windows on the same
      // bus are not compared.
      if (!io.model || io.bus != BusKind::Io || !Overlap(memory, io)) continue;
      *error = ValueError(memory.deviceKey, "InterfaceType", DwordText(memory.interfaceType),
                          memory.name + "'s memory window at " + Hex(memory.base) + " is also " + io.name +
                              "'s I/O-port window; the driver reaches the memory one only with \"InterfaceType\" 0 "
                              "(Internal)");
      return false;
    }
  }
  return true;
}

}  // namespace

// Runs the checks of single ports before those that compare ports, and leaves *error describing
// the first problem found. Both maps point into `ports`, which does not change during the call.
bool CheckPortConfigs(const std::vector<PortConfig>& ports, std::string* error) {
  if (ports.empty()) {
    *error = ValueError(kBuiltIn, "", "", "no port: no key below has a \"Prefix\" and an \"Index\"");
    return false;
  }
  std::map<std::string, const PortConfig*> names;
  std::map<std::string, const PortConfig*> links;
  for (const PortConfig& port : ports) {
    if (!CheckDeviceKey(port, error)) return false;
    // emplace leaves an existing entry alone, so on a duplicate `named` is the earlier port and
    // the message can name its key.
    auto [named, fresh] = names.emplace(port.name, &port);
    if (!fresh) {
      *error = ValueError(port.deviceKey, "Index", DwordText(port.index),
                          port.name + " is already the port of [HKEY_LOCAL_MACHINE\\" + named->second->deviceKey + "]");
      return false;
    }
    // PtyLink counts only for a pty line, so the same path left on a port with another line kind
    // is no conflict.
    if (port.line == LineKind::Pty && !port.ptyLink.empty()) {
      auto [linked, unique] = links.emplace(port.ptyLink, &port);
      if (!unique) {
        *error = ValueError(HostKey(port), "PtyLink", "\"" + port.ptyLink + "\"",
                            "already the link of " + linked->second->name + "'s pseudo-terminal");
        return false;
      }
    }
  }
  return CheckSharedLines(ports, error) && CheckWindowsAcrossBuses(ports, error);
}

}  // namespace tools
