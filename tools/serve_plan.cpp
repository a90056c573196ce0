#include "tools/serve_plan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "platform/host/registry.h"
#include "tools/host_system.h"

namespace tools {

namespace {

constexpr char kHostPorts[] = "Host\\Ports\\";

std::string PortName(std::string text) {
  if (!text.empty() && text.back() == ':') text.pop_back();
  return Upper(text);
}

std::string HostKey(const std::string& port) { return kHostPorts + port; }

// "COM1=value" into its two halves; the value may be absent when allowed.
bool SplitAssignment(const std::string& option, const std::string& text, bool valueRequired, std::string* port,
                     std::string* value, std::string* error) {
  const auto equals = text.find('=');
  *port = PortName(text.substr(0, equals));
  *value = equals == std::string::npos ? std::string() : text.substr(equals + 1);
  if (port->empty() || (valueRequired && (equals == std::string::npos || value->empty()))) {
    const bool file = option == "--trace" || option == "--vcd";
    *error = option + " " + text + ": expected PORT=" + (option == "--line" ? "ENDPOINT" : file ? "FILE" : "VALUE");
    return false;
  }
  return true;
}

bool KnownPort(const std::vector<std::string>& names, const std::string& option, const std::string& port,
               std::string* error) {
  if (std::find(names.begin(), names.end(), port) != names.end()) return true;
  std::string known;
  for (const std::string& name : names) known += (known.empty() ? "" : ", ") + name;
  *error = option + ": no port " + port + " (the configuration has " + (known.empty() ? "none" : known) + ")";
  return false;
}

// A TCP port number in decimal, 0 allowed when `allowZero`.
bool ParseTcpPort(const std::string& text, bool allowZero, std::uint16_t* port) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > 0xFFFF || (value == 0 && !allowZero)) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// "ADDR:PORT" with an IPv4 address ("localhost" stands for 127.0.0.1).
bool ParseTcpTarget(const std::string& text, bool allowZero, std::string* address, std::uint16_t* port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *address = text.substr(0, colon);
  if (Lower(*address) == "localhost") *address = "127.0.0.1";
  in_addr parsed{};
  return inet_pton(AF_INET, address->c_str(), &parsed) == 1 && ParseTcpPort(text.substr(colon + 1), allowZero, port);
}

// Makes `port`'s null-modem partner, if any, unplugged: a cable has two ends.
void UnplugPartner(const std::string& port, const std::string& keep, std::vector<std::string>* notes) {
  const std::string key = HostKey(port);
  if (Lower(host::ReadRegistryString(key, "Line").value_or("")) != "null-modem") return;
  const std::string partner = PortName(host::ReadRegistryString(key, "Peer").value_or(""));
  if (partner.empty() || partner == keep) return;
  const std::string partnerKey = HostKey(partner);
  if (Lower(host::ReadRegistryString(partnerKey, "Line").value_or("")) != "null-modem" ||
      PortName(host::ReadRegistryString(partnerKey, "Peer").value_or("")) != port) {
    return;
  }
  host::SetRegistryString(partnerKey, "Line", "none");
  host::DeleteRegistryValue(partnerKey, "Peer");
  notes->push_back("note: " + partner + " was the other end of " + port + "'s null-modem cable; " + partner +
                   "'s line side is now unplugged");
}

void SetLine(const std::string& port, const std::string& line) {
  const std::string key = HostKey(port);
  host::SetRegistryString(key, "Line", line);
  if (line != "null-modem") host::DeleteRegistryValue(key, "Peer");
}

bool ApplyLine(const std::vector<std::string>& names, const std::string& text, std::vector<std::string>* notes,
               std::string* error) {
  std::string port;
  std::string endpoint;
  if (!SplitAssignment("--line", text, true, &port, &endpoint, error)) return false;
  if (!KnownPort(names, "--line " + text, port, error)) return false;
  const std::string kind = Lower(endpoint.substr(0, endpoint.find(':')));
  const std::string rest = endpoint.find(':') == std::string::npos ? "" : endpoint.substr(endpoint.find(':') + 1);
  const std::string key = HostKey(port);
  auto bad = [&](const std::string& why) {
    *error = "--line " + text + ": " + why;
    return false;
  };
  if ((kind == "loop" || kind == "loopback" || kind == "pty" || kind == "none") && !rest.empty()) {
    return bad("\"" + kind + "\" takes no address");
  }
  if (kind == "loop" || kind == "loopback" || kind == "pty" || kind == "none") {
    UnplugPartner(port, "", notes);
    SetLine(port, kind == "none" ? "none" : kind == "pty" ? "pty" : "loopback");
    return true;
  }
  if (kind == "null") {
    const std::string peer = PortName(rest);
    if (peer.empty()) return bad("expected null:PORT");
    if (peer == port) return bad("a null-modem cable joins two different ports");
    if (!KnownPort(names, "--line " + text, peer, error)) return false;
    UnplugPartner(port, peer, notes);
    UnplugPartner(peer, port, notes);
    SetLine(port, "null-modem");
    SetLine(peer, "null-modem");
    host::SetRegistryString(key, "Peer", peer);
    host::SetRegistryString(HostKey(peer), "Peer", port);
    return true;
  }
  if (kind == "tcp-listen" || kind == "tcp") {
    std::string address;
    std::uint16_t tcpPort = 0;
    if (!ParseTcpTarget(rest, kind == "tcp-listen", &address, &tcpPort)) {
      return bad(kind == "tcp" ? "expected tcp:ADDR:PORT (an IPv4 address and a port 1-65535)"
                               : "expected tcp-listen:ADDR:PORT (an IPv4 address and a port 0-65535)");
    }
    UnplugPartner(port, "", notes);
    SetLine(port, kind == "tcp" ? "tcp-connect" : "tcp");
    host::SetRegistryString(key, "TcpAddress", address);
    host::SetRegistryDword(key, "TcpPort", tcpPort);
    if (kind == "tcp-listen" && !IsLoopbackAddress(address)) {
      notes->push_back("warning: " + port + "'s line side listens on " + address +
                       ": anyone who can reach it is the far end of the cable");
    }
    return true;
  }
  return bad("unknown endpoint \"" + endpoint + "\" (loop, null:PORT, pty, tcp-listen:ADDR:PORT, tcp:ADDR:PORT, none)");
}

std::vector<std::string> PortNames(const std::vector<PortConfig>& ports) {
  std::vector<std::string> names;
  for (const PortConfig& port : ports) names.push_back(port.name);
  return names;
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  if (address == "::1" || Lower(address) == "localhost") return true;
  in_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

bool EditConfiguration(const std::string& text, const std::string& sourceName, const ServeRequest& request,
                       std::string* edited, std::vector<std::string>* notes, std::string* error) {
  host::ClearRegistry();
  if (!host::LoadRegistryText(text, sourceName, error)) return false;
  std::vector<PortConfig> ports;
  if (!ReadPortConfigs(&ports, error)) return false;
  const std::vector<std::string> names = PortNames(ports);
  for (const std::string& line : request.lines) {
    if (!ApplyLine(names, line, notes, error)) return false;
  }
  for (const std::string& uart : request.uarts) {
    std::string port;
    std::string kind;
    if (!SplitAssignment("--uart", uart, true, &port, &kind, error)) return false;
    if (!KnownPort(names, "--uart " + uart, port, error)) return false;
    kind = Lower(kind);
    if (kind != "model" && kind != "qemu") {
      *error = "--uart " + uart + ": expected model or qemu";
      return false;
    }
    host::SetRegistryString(HostKey(port), "Uart", kind);
  }
  if (request.unpaced) {
    for (const std::string& name : names) host::SetRegistryDword(HostKey(name), "Paced", 0);
  }
  if (!ReadPortConfigs(&ports, error)) return false;
  *edited = host::DumpRegistry();
  return true;
}

bool PlanServices(const std::vector<PortConfig>& ports, const ServeRequest& request,
                  std::vector<PortService>* services, std::string* error) {
  services->clear();
  for (const PortConfig& port : ports) {
    PortService service;
    service.port = port.name;
    const auto digits = port.name.find_first_of("0123456789");
    if (port.model && digits != std::string::npos) {
      service.rfc2217 = true;
      service.tcpPort = static_cast<std::uint16_t>(kFirstRfc2217Port + std::atoi(port.name.c_str() + digits));
    }
    services->push_back(service);
  }
  const std::vector<std::string> names = PortNames(ports);
  auto find = [&](const std::string& name) {
    return std::find_if(services->begin(), services->end(), [&](const PortService& s) { return s.port == name; });
  };
  std::vector<std::string> explicitRfc2217;
  for (const std::string& text : request.rfc2217) {
    std::string port;
    std::string value;
    if (!SplitAssignment("--rfc2217", text, true, &port, &value, error)) return false;
    if (!KnownPort(names, "--rfc2217 " + text, port, error)) return false;
    PortService& service = *find(port);
    if (Lower(value) == "off") {
      service.rfc2217 = false;
      explicitRfc2217.erase(std::remove(explicitRfc2217.begin(), explicitRfc2217.end(), port), explicitRfc2217.end());
      continue;
    }
    if (!ParseTcpPort(value, true, &service.tcpPort)) {
      *error = "--rfc2217 " + text + ": expected a TCP port 0-65535 (0: a free one) or off";
      return false;
    }
    service.rfc2217 = true;
    explicitRfc2217.push_back(port);
  }
  for (const std::string& text : request.ptys) {
    std::string port;
    std::string link;
    if (!SplitAssignment("--pty", text, false, &port, &link, error)) return false;
    if (!KnownPort(names, "--pty " + text, port, error)) return false;
    if (std::find(explicitRfc2217.begin(), explicitRfc2217.end(), port) != explicitRfc2217.end()) {
      *error = "--pty " + text + ": " + port +
               " is also asked for over RFC 2217; a port has one application side (add --rfc2217 " + port + "=off)";
      return false;
    }
    PortService& service = *find(port);
    service.rfc2217 = false;
    service.pty = true;
    service.ptyLink = link;
  }
  std::map<std::uint16_t, std::string> taken;
  for (std::size_t i = 0; i < services->size(); ++i) {
    const PortService& service = (*services)[i];
    if (!service.rfc2217 && !service.pty) continue;
    if (!ports[i].model) {
      *error = service.port + ": cannot be served, it has no UART (\"NoModel\")";
      return false;
    }
    if (!service.rfc2217 || service.tcpPort == 0) continue;
    auto [other, fresh] = taken.emplace(service.tcpPort, service.port);
    if (!fresh) {
      *error = "--rfc2217: " + other->second + " and " + service.port + " both on TCP port " +
               std::to_string(service.tcpPort);
      return false;
    }
  }
  return true;
}

bool PlanRecordings(const std::vector<PortConfig>& ports, const ServeRequest& request,
                    std::vector<PortRecordingPlan>* plan, std::string* error) {
  plan->clear();
  const std::vector<std::string> names = PortNames(ports);
  auto add = [&](const char* option, const std::string& text, bool vcd) {
    PortRecordingPlan recording;
    recording.vcd = vcd;
    if (!SplitAssignment(option, text, true, &recording.port, &recording.path, error)) return false;
    const std::string asked = std::string(option) + " " + text;
    if (!KnownPort(names, asked, recording.port, error)) return false;
    const PortConfig& port =
        *std::find_if(ports.begin(), ports.end(), [&](const PortConfig& p) { return p.name == recording.port; });
    if (!port.model || port.uart != UartKind::Model) {
      *error = asked + ": " + recording.port + (port.model ? " runs QEMU's 16550" : " has no UART (\"NoModel\")") +
               "; only the 16550 model is recorded";
      return false;
    }
    if (vcd && port.time == PortTime::Unpaced) {
      *error = asked + ": " + recording.port +
               "'s line is unpaced, so its characters have no timing to dump (leave out --unpaced)";
      return false;
    }
    for (const PortRecordingPlan& other : *plan) {
      if (other.path == recording.path) {
        *error = asked + ": " + recording.path + " is already the " + (other.vcd ? "--vcd" : "--trace") + " file of " +
                 other.port;
        return false;
      }
    }
    plan->push_back(recording);
    return true;
  };
  for (const std::string& text : request.traces) {
    if (!add("--trace", text, false)) return false;
  }
  for (const std::string& text : request.vcds) {
    if (!add("--vcd", text, true)) return false;
  }
  return true;
}

bool StartRecordings(HostSystem& system, const std::vector<PortRecordingPlan>& plan,
                     std::vector<std::unique_ptr<machine::uart16550::PortRecording>>* recordings, std::string* error) {
  using machine::uart16550::PortRecording;
  recordings->clear();
  std::vector<std::string> started;
  for (const PortRecordingPlan& first : plan) {
    if (std::find(started.begin(), started.end(), first.port) != started.end()) continue;
    started.push_back(first.port);
    std::vector<PortRecording::Target> targets;
    for (const PortRecordingPlan& recording : plan) {
      if (recording.port != first.port) continue;
      targets.push_back({recording.vcd ? PortRecording::Kind::kVcd : PortRecording::Kind::kTrace, recording.path});
    }
    auto* model = system.Model(first.port);
    std::string why = "it has no 16550 model";
    auto session = model == nullptr ? nullptr : PortRecording::Start(*model, first.port, targets, &why);
    if (session == nullptr) {
      *error = first.port + ": cannot record: " + why;
      recordings->clear();
      return false;
    }
    recordings->push_back(std::move(session));
  }
  return true;
}

}  // namespace tools
