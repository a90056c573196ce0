/*
 * Turns the loaded registry into a list of PortConfig records, or into one error text.
 * ReadPortConfigs walks the subkeys of Drivers\BuiltIn, derives each port's name, and uses that
 * name to find the matching key under Host\Ports; absent optional values get defaults. The first
 * unusable value ends the work. Null-modem peers are checked in a second pass, when all ports are
 * known, and CheckPortConfigs has the last word.
 */
#include "tools/host_config.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "platform/host/registry.h"

namespace tools {

namespace {

constexpr char kBuiltIn[] = "Drivers\\BuiltIn";
constexpr char kHostPorts[] = "Host\\Ports";

// Matches without regard to case by lowering the text, so the names in the table must stay lower
// case. On an unknown name *line keeps its old value.
bool ParseLine(const std::string& text, LineKind* line) {
  static const struct {
    const char* name;
    LineKind kind;
  } kLines[] = {{"none", LineKind::None},           {"loopback", LineKind::Loopback},
                {"null-modem", LineKind::NullModem}, {"pty", LineKind::Pty},
                {"tcp", LineKind::Tcp},              {"tcp-connect", LineKind::TcpConnect}};
  for (const auto& entry : kLines) {
    if (Lower(text) == entry.name) {
      *line = entry.kind;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 can have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Gives upper-case hex digits without leading zeros: 255 becomes "dword:FF".
std::string DwordText(DWORD value) {
  std::ostringstream text;
  text << "dword:" << std::hex << std::uppercase << value;
  return text.str();
}

std::string ValueError(const std::string& key, const std::string& name, const std::string& value,
                       const std::string& reason) {
  std::string text = "[HKEY_LOCAL_MACHINE\\" + key + "]";
  // An empty name leaves just the key in the message, and an empty value leaves the name without
  // "=", which suits a value that is absent. The caller supplies any quotes around the value.
  if (!name.empty()) text += " \"" + name + "\"" + (value.empty() ? std::string() : "=" + value);
  return text + ": " + reason;
}

bool ReadPortConfigs(std::vector<PortConfig>* ports, std::string* error) {
  // Results of an earlier call are dropped first. After a failure the list may hold the ports read
  // before the bad one, so use it only when the answer is true.
  ports->clear();
  for (const std::string& sub : host::ListRegistrySubkeys(kBuiltIn)) {
    PortConfig port;
    port.deviceKey = std::string(kBuiltIn) + "\\" + sub;
    auto prefix = host::ReadRegistryString(port.deviceKey, "Prefix");
    auto index = host::ReadRegistryDword(port.deviceKey, "Index");
    // An "Index" stored as text still marks the key as a port, so it is reported below as not a
    // dword instead of being skipped silently.
    if (!prefix && !index && !host::ReadRegistryString(port.deviceKey, "Index")) continue;  // not a port
    if (!prefix) {
      *error = ValueError(port.deviceKey, "Prefix", "", "missing or not a text; a port needs \"Prefix\" and \"Index\"");
      return false;
    }
    if (!index) {
      *error = ValueError(port.deviceKey, "Index", "", "missing or not a dword; a port needs \"Prefix\" and \"Index\"");
      return false;
    }
    port.prefix = *prefix;
    port.index = *index;
    // The upper-case name is the port's identity from here on: "com" with index 1 gives COM1,
    // which selects the host key and is what a "Peer" is compared with.
    port.name = Upper(*prefix) + std::to_string(*index);
    // Kept apart from the base because an absent "IoBase" and one of 0 both leave base at 0.
    port.hasIoBase = host::ReadRegistryDword(port.deviceKey, "IoBase").has_value();
    port.base = host::ReadRegistryDword(port.deviceKey, "IoBase").value_or(0);
    port.stride = host::ReadRegistryDword(port.deviceKey, "RegStride").value_or(1);
    // The stride must be read first, since the default window spans eight registers: a stride of 4
    // gives 32 bytes.
    port.length = host::ReadRegistryDword(port.deviceKey, "IoLen").value_or(8 * port.stride);
    port.irq = host::ReadRegistryDword(port.deviceKey, "Irq").value_or(0);
    port.sysIntr = host::ReadRegistryDword(port.deviceKey, "SysIntr").value_or(0);
    port.deviceArrayIndex = host::ReadRegistryDword(port.deviceKey, "DeviceArrayIndex").value_or(0);
    port.interfaceType = host::ReadRegistryDword(port.deviceKey, "InterfaceType").value_or(1);
    port.isrDll = host::ReadRegistryString(port.deviceKey, "IsrDll").value_or("");

    const std::string hostKey = std::string(kHostPorts) + "\\" + port.name;
    // "NoModel" in either key is enough to leave the port without a model.
    port.model = host::ReadRegistryDword(hostKey, "NoModel").value_or(0) == 0 &&
                 host::ReadRegistryDword(port.deviceKey, "NoModel").value_or(0) == 0;
    const std::string bus = Lower(host::ReadRegistryString(hostKey, "Bus").value_or("io"));
    if (bus != "io" && bus != "memory") {
      *error = ValueError(hostKey, "Bus", "\"" + bus + "\"", "\"Bus\" must be \"io\" or \"memory\"");
      return false;
    }
    port.bus = bus == "io" ? BusKind::Io : BusKind::Memory;
    const std::string uart = Lower(host::ReadRegistryString(hostKey, "Uart").value_or("model"));
    if (uart != "model" && uart != "qemu") {
      *error = ValueError(hostKey, "Uart", "\"" + uart + "\"", "\"Uart\" must be \"model\" or \"qemu\"");
      return false;
    }
    port.uart = uart == "model" ? UartKind::Model : UartKind::Qemu;
    const std::string line = host::ReadRegistryString(hostKey, "Line").value_or("none");
    if (!ParseLine(line, &port.line)) {
      *error = ValueError(hostKey, "Line", "\"" + line + "\"",
                          "unknown \"Line\" (none, loopback, null-modem, pty or tcp)");
      return false;
    }
    port.peer = Upper(host::ReadRegistryString(hostKey, "Peer").value_or(""));
    port.paced = host::ReadRegistryDword(hostKey, "Paced").value_or(1) != 0;
    port.tcpPort = host::ReadRegistryDword(hostKey, "TcpPort").value_or(0);
    // A dword can exceed the 16 bits of a TCP port, so 65536 is refused here. Zero passes, and is
    // refused below only for tcp-connect, which needs a port to dial.
    if (port.tcpPort > 0xFFFF) {
      *error = ValueError(hostKey, "TcpPort", DwordText(port.tcpPort), "\"TcpPort\" is not a port number");
      return false;
    }
    port.tcpAddress = host::ReadRegistryString(hostKey, "TcpAddress").value_or(port.tcpAddress);
    if (port.line == LineKind::TcpConnect && port.tcpPort == 0) {
      *error = hostKey + ": \"tcp-connect\" needs the \"TcpPort\" to dial";
      return false;
    }
    // QEMU's host line listens on loopback only and cannot dial out.
    if (port.uart == UartKind::Qemu &&
        (port.line == LineKind::TcpConnect || (port.line == LineKind::Tcp && port.tcpAddress != "127.0.0.1"))) {
      *error = hostKey + ": QEMU's 16550 takes a tcp line only as a listener on 127.0.0.1";
      return false;
    }
    port.ptyLink = host::ReadRegistryString(hostKey, "PtyLink").value_or("");
    ports->push_back(port);
  }
  for (const PortConfig& port : *ports) {
    if (port.line != LineKind::NullModem) continue;
    // The peer may come later in key order, so this search works only after the first loop has
    // finished.
    auto peer = std::find_if(ports->begin(), ports->end(), [&](const PortConfig& p) { return p.name == port.peer; });
    // The test against end() must come first, because the others dereference peer. A missing
    // "Peer" is an empty string, matches no name and is refused here too.
    if (peer == ports->end() || peer->name == port.name || !peer->model || !port.model) {
      *error = ValueError(std::string(kHostPorts) + "\\" + port.name, "Peer", "\"" + port.peer + "\"",
                          "a null-modem \"Peer\" must be another port with a model");
      return false;
    }
  }
  return CheckPortConfigs(*ports, error);
}

}  // namespace tools
