/*
 * Turns the registry's port keys into PortConfig records and refuses a setup the host could not
 * run. ReadPortConfigs fills a record first from the device key, then from the host key whose name
 * is built from "Prefix" and "Index", reading both through TypedValues, which holds on to the
 * first wrong type it meets. Checks of a single port's values follow its reads; checks that
 * compare ports wait until the whole list exists. Failure is a false return with the reason in
 * *error, mostly worded by ValueError.
 */
#include "tools/host_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <utility>

#include "platform/host/registry.h"
#include "tools/line_fault_settings.h"

namespace tools {

namespace {

constexpr char kBuiltIn[] = "Drivers\\BuiltIn";
constexpr char kHostPorts[] = "Host\\Ports";

// Compares without regard to case, so "Null-Modem" matches "null-modem". Without a match *line
// keeps its old value and the caller must refuse the text.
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

const char* LineName(LineKind kind) {
  switch (kind) {
    case LineKind::None:
      return "none";
    case LineKind::Loopback:
      return "loopback";
    case LineKind::NullModem:
      return "null-modem";
    case LineKind::Pty:
      return "pty";
    case LineKind::Tcp:
      return "tcp";
    case LineKind::TcpConnect:
      return "tcp-connect";
  }
  // Reached only by a value outside the enumerators, since the switch covers each of them.
  return "";
}

// A null-modem cable has two ends, each naming the other.
bool CheckNullModemPeers(const std::vector<PortConfig>& ports, std::string* error) {
  for (const PortConfig& port : ports) {
    if (port.line != LineKind::NullModem) continue;
    const std::string hostKey = std::string(kHostPorts) + "\\" + port.name;
    // An exact comparison is enough because ReadPortConfigs has put both the name and the peer in
    // upper case.
    auto peer = std::find_if(ports.begin(), ports.end(), [&](const PortConfig& p) { return p.name == port.peer; });
    // The end test has to come first, as the later tests dereference peer. An empty "Peer" matches
    // no port and is refused here as well.
    if (peer == ports.end() || peer->name == port.name || !peer->model || !port.model) {
      *error = ValueError(hostKey, "Peer", "\"" + port.peer + "\"",
                          "a null-modem \"Peer\" must be another port with a model");
      return false;
    }
    const std::string peerKey = std::string(kHostPorts) + "\\" + peer->name;
    const std::string cable = port.name + "'s null-modem cable (its \"Peer\") ends at " + peer->name;
    if (peer->line != LineKind::NullModem) {
      *error = ValueError(peerKey, "Line", std::string("\"") + LineName(peer->line) + "\"",
                          cable + ", whose \"Line\" must then be \"null-modem\" with \"Peer\" \"" + port.name + "\"");
      return false;
    }
    // With COM1 naming COM2 and COM2 naming COM3, COM1's turn gets here, finds COM3 where COM1 is
    // needed, and blames COM2's "Peer".
    if (peer->peer != port.name) {
      *error = ValueError(peerKey, "Peer", "\"" + peer->peer + "\"",
                          cable + ", whose \"Peer\" must then be \"" + port.name + "\"");
      return false;
    }
  }
  return true;
}

// Returns true so that it can close the && chain in ReadPortConfigs, where it runs only after the
// checks have passed.
bool NoteAll(std::vector<PortConfig>* ports) {
  for (PortConfig& port : *ports) NotePortValues(&port);
  return true;
}

}  // namespace

std::string ShownText(const std::string& text) {
  constexpr std::size_t kShown = 64;
  // A text of 64 bytes is shown whole; one of 65 is cut to its first 64 and gets "...".
  return "\"" + (text.size() > kShown ? text.substr(0, kShown) + "..." : text) + "\"";
}

// An empty answer means absent, of the wrong type, or read after an earlier error. Callers must
// look at ok() before they treat it as absent.
std::optional<DWORD> TypedValues::Dword(const char* name) {
  if (!Is(name, REG_DWORD)) return std::nullopt;
  return host::ReadRegistryDword(key_, name);
}

std::optional<std::string> TypedValues::Text(const char* name) {
  if (!Is(name, REG_SZ)) return std::nullopt;
  return host::ReadRegistryString(key_, name);
}

bool TypedValues::Is(const char* name, DWORD wanted) {
  // After the first error nothing more is looked up, so a later value cannot overwrite *error.
  if (!ok_) return false;
  const std::optional<DWORD> type = host::ReadRegistryType(key_, name);
  // An absent value is no error: ok_ stays true and the caller supplies the default.
  if (!type) return false;
  if (*type == wanted) return true;
  ok_ = false;
  if (*type == REG_SZ) {
    *error_ = ValueError(key_, name, ShownText(host::ReadRegistryString(key_, name).value_or("")),
                         std::string("\"") + name + "\" is a number: write it as \"" + name + "\"=dword:HEX");
  } else {
    *error_ = ValueError(key_, name, DwordText(host::ReadRegistryDword(key_, name).value_or(0)),
                         std::string("\"") + name + "\" is a text: write it as \"" + name + "\"=\"...\"");
  }
  return false;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char above 127 can become.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Writes the form the registry text uses, without leading zeros: 255 becomes dword:FF.
std::string DwordText(DWORD value) {
  std::ostringstream text;
  text << "dword:" << std::hex << std::uppercase << value;
  return text.str();
}

std::string ValueError(const std::string& key, const std::string& name, const std::string& value,
                       const std::string& reason) {
  std::string text = "[HKEY_LOCAL_MACHINE\\" + key + "]";
  // An empty value drops the "=" part, which is how a missing value is reported; an empty name
  // leaves just the key.
  if (!name.empty()) text += " \"" + name + "\"" + (value.empty() ? std::string() : "=" + value);
  return text + ": " + reason;
}

bool ReadPortConfigs(std::vector<PortConfig>* ports, std::string* error) {
  // On failure the list holds the ports accepted so far, so callers should use it only after a
  // true return.
  ports->clear();
  for (const std::string& sub : host::ListRegistrySubkeys(kBuiltIn)) {
    PortConfig port;
    port.deviceKey = std::string(kBuiltIn) + "\\" + sub;
    // One of the two values is enough to make the key count as a port, so a forgotten "Prefix" or
    // "Index" is reported below and not silently skipped.
    if (!host::ReadRegistryType(port.deviceKey, "Prefix") && !host::ReadRegistryType(port.deviceKey, "Index")) {
      continue;  // not a port
    }
    TypedValues device(port.deviceKey, error);
    auto prefix = device.Text("Prefix");
    auto index = device.Dword("Index");
    // Must precede the two tests for missing values: a wrong type also gives an empty optional,
    // and "missing" would replace the real error.
    if (!device.ok()) return false;
    if (!prefix) {
      *error = ValueError(port.deviceKey, "Prefix", "", "missing; a port needs \"Prefix\" and \"Index\"");
      return false;
    }
    if (!index) {
      *error = ValueError(port.deviceKey, "Index", "", "missing; a port needs \"Prefix\" and \"Index\"");
      return false;
    }
    port.prefix = *prefix;
    port.index = *index;
    // A prefix "com" with index 1 gives COM1, which also names the host key read further down.
    port.name = Upper(*prefix) + std::to_string(*index);
    // The has... flags keep absence apart from a written 0, since both leave 0 in the number
    // itself.
    const auto ioBase = device.Dword("IoBase");
    port.hasIoBase = ioBase.has_value();
    port.base = ioBase.value_or(0);
    port.stride = device.Dword("RegStride").value_or(1);
    // Eight registers, each stride bytes apart: a stride of 4 gives a default window of 32 bytes.
    port.length = device.Dword("IoLen").value_or(8 * port.stride);
    const auto irq = device.Dword("Irq");
    port.hasIrq = irq.has_value();
    port.irq = irq.value_or(0);
    const auto sysIntr = device.Dword("SysIntr");
    port.hasSysIntr = sysIntr.has_value();
    port.sysIntr = sysIntr.value_or(0);
    const auto deviceArrayIndex = device.Dword("DeviceArrayIndex");
    port.hasDeviceArrayIndex = deviceArrayIndex.has_value();
    port.deviceArrayIndex = deviceArrayIndex.value_or(0);
    port.interfaceType = device.Dword("InterfaceType").value_or(1);
    port.busNumber = device.Dword("BusNumber");
    port.waterMarker = device.Dword("WaterMarker");
    port.priority256 = device.Dword("Priority256");
    port.intrDoneInIsr = device.Dword("IntrDoneInISR");
    // Read for its type alone; the number is dropped, but a text here still makes ok() false.
    // "IsrHandler" below is treated the same way.
    device.Dword("RxBufferSize");
    port.isrDll = device.Text("IsrDll").value_or("");
    device.Text("IsrHandler");
    const bool deviceNoModel = device.Dword("NoModel").value_or(0) != 0;
    // One test covers all the reads above, because the first error sticks.
    if (!device.ok()) return false;

    const std::string hostKey = std::string(kHostPorts) + "\\" + port.name;
    TypedValues hosted(hostKey, error);
    const bool hostNoModel = hosted.Dword("NoModel").value_or(0) != 0;
    const std::string bus = Lower(hosted.Text("Bus").value_or("io"));
    const std::string uart = Lower(hosted.Text("Uart").value_or("model"));
    // Kept as written so that a refusal shows the user's own spelling; ParseLine ignores case
    // itself.
    const std::string line = hosted.Text("Line").value_or("none");
    port.peer = Upper(hosted.Text("Peer").value_or(""));
    const DWORD paced = hosted.Dword("Paced").value_or(1);
    port.tcpPort = hosted.Dword("TcpPort").value_or(0);
    const std::optional<std::string> tcpAddress = hosted.Text("TcpAddress");
    port.ptyLink = hosted.Text("PtyLink").value_or("");
    if (!hosted.ok()) return false;

    // "NoModel" in either key is enough to leave the window empty.
    port.model = !hostNoModel && !deviceNoModel;
    if (bus != "io" && bus != "memory") {
      *error = ValueError(hostKey, "Bus", "\"" + bus + "\"", "\"Bus\" must be \"io\" or \"memory\"");
      return false;
    }
    port.bus = bus == "io" ? BusKind::Io : BusKind::Memory;
    if (uart != "model" && uart != "qemu") {
      *error = ValueError(hostKey, "Uart", "\"" + uart + "\"", "\"Uart\" must be \"model\" or \"qemu\"");
      return false;
    }
    port.uart = uart == "model" ? UartKind::Model : UartKind::Qemu;
    if (!ParseLine(line, &port.line)) {
      *error = ValueError(hostKey, "Line", "\"" + line + "\"",
                          "unknown \"Line\" (none, loopback, null-modem, pty, tcp or tcp-connect)");
      return false;
    }
    if (paced > 2) {
      *error = ValueError(hostKey, "Paced", DwordText(paced), "\"Paced\" must be 0, 1 or 2");
      return false;
    }
    // The cast relies on the range check above and on PortTime listing its values in the order 0,
    // 1, 2.
    port.time = static_cast<PortTime>(paced);
    // 0 passes here, as a listener may take a free port; "tcp-connect" refuses it below because it
    // needs a port to dial.
    if (port.tcpPort > 0xFFFF) {
      *error = ValueError(hostKey, "TcpPort", DwordText(port.tcpPort), "\"TcpPort\" is not a port number");
      return false;
    }
    if (tcpAddress && !ParseTcpAddress(*tcpAddress, &port.tcpAddress)) {
      *error = ValueError(hostKey, "TcpAddress", ShownText(*tcpAddress), "an IPv4 address such as 127.0.0.1, or localhost");
      return false;
    }
    if (port.line == LineKind::TcpConnect && port.tcpPort == 0) {
      *error = ValueError(hostKey, "TcpPort", "", "missing; \"tcp-connect\" needs the \"TcpPort\" to dial");
      return false;
    }
    // QEMU's host line listens on loopback only and cannot dial out.
    if (port.uart == UartKind::Qemu &&
        (port.line == LineKind::TcpConnect || (port.line == LineKind::Tcp && port.tcpAddress != "127.0.0.1"))) {
      *error = ValueError(hostKey, "Line", "\"" + line + "\"",
                          "QEMU's 16550 takes a tcp line only as a listener on 127.0.0.1");
      return false;
    }
    if (!ReadLineSideFaults(hosted, hostKey, &port, error)) return false;
    if (port.line == LineKind::Tcp && !IsLoopbackAddress(port.tcpAddress)) {
      port.notes.push_back("warning: " + port.name + "'s line side listens on " + port.tcpAddress +
                           ": anyone who can reach it is the far end of the cable");
    }
    ports->push_back(port);
  }
  // The order matters: each step runs only if the one before succeeded, so notes are added to
  // accepted ports alone.
  return CheckNullModemPeers(*ports, error) && CheckPortConfigs(*ports, error) && NoteAll(ports);
}

bool ParseTcpAddress(const std::string& text, std::string* address) {
  const std::string candidate = Lower(text) == "localhost" ? "127.0.0.1" : text;
  in_addr parsed{};
  // inet_pton with AF_INET takes dotted IPv4 and resolves no names, which is why localhost is
  // replaced first. On failure *address is left alone.
  if (inet_pton(AF_INET, candidate.c_str(), &parsed) != 1) return false;
  *address = candidate;
  return true;
}

bool IsLoopbackAddress(const std::string& address) {
  if (address == "::1" || Lower(address) == "localhost") return true;
  in_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

}  // namespace tools
