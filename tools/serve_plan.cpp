/*
 * Turns what the command line asks for into an edited configuration, a plan of each port's
 * application side and a plan of its recordings, and then starts those recordings.
 * EditConfiguration comes first: it fills the process-wide registry and applies the line, UART and
 * pacing options there, and PlanServices later reads the "Serve..." keys back from that same
 * registry. PlanServices and PlanRecordings only compare and check, opening no socket and no file,
 * while StartRecordings needs a built HostSystem whose models it can attach to. The work stops at
 * the first fault with false and one message in *error, and whatever was filled in by then must
 * not be used.
 */
#include "tools/serve_plan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <utility>

#include "platform/host/registry.h"
#include "tools/host_system.h"
#include "tools/line_fault_settings.h"

namespace tools {

namespace {

constexpr char kHostPorts[] = "Host\\Ports\\";

// Gives a port name its one spelling, so "com1:" and "COM1" both become "COM1". Option text and
// "Peer" values both pass through here, which is what lets the rest of the code compare names with
// plain ==.
std::string PortName(std::string text) {
  if (!text.empty() && text.back() == ':') text.pop_back();
  return Upper(text);
}

std::string HostKey(const std::string& port) { return kHostPorts + port; }

// "COM1=value" into its two halves; the value may be absent when allowed.
bool SplitAssignment(const std::string& option, const std::string& text, bool valueRequired, std::string* port,
                     std::string* value, std::string* error) {
  // Only the first '=' splits, so the value may hold more of them: "com1=loop,seed=7" gives port
  // "COM1" and value "loop,seed=7". Without any '=' the whole text is taken as the port.
  const auto equals = text.find('=');
  *port = PortName(text.substr(0, equals));
  *value = equals == std::string::npos ? std::string() : text.substr(equals + 1);
  // An empty port is refused in every case, an empty value only when one is required. With
  // `valueRequired` false, "COM1" and "COM1=" are accepted alike and both give an empty value.
  if (port->empty() || (valueRequired && (equals == std::string::npos || value->empty()))) {
    const bool file = option == "--trace" || option == "--vcd";
    *error = option + " " + text + ": expected PORT=" + (option == "--line" ? "ENDPOINT" : file ? "FILE" : "VALUE");
    return false;
  }
  return true;
}

bool KnownPort(const std::vector<std::string>& names, const std::string& option, const std::string& port,
               std::string* error) {
  // The match is exact, so callers pass a name that has already been through PortName. Code that
  // looks a port up after this check may dereference the result without testing for the end.
  if (std::find(names.begin(), names.end(), port) != names.end()) return true;
  std::string known;
  for (const std::string& name : names) known += (known.empty() ? "" : ", ") + name;
  *error = option + ": no port " + port + " (the configuration has " + (known.empty() ? "none" : known) + ")";
  return false;
}

// A TCP port number in decimal, 0 allowed when `allowZero`.
bool ParseTcpPort(const std::string& text, bool allowZero, std::uint16_t* port) {
  // The digit test refuses the signs and leading blanks that strtol would accept, and five
  // characters keep the number far from overflowing a long. "99999" passes here and is refused by
  // the range check below.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > 0xFFFF || (value == 0 && !allowZero)) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// "ADDR:PORT", the address as a file's "TcpAddress" takes it.
bool ParseTcpTarget(const std::string& text, bool allowZero, std::string* address, std::uint16_t* port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  return ParseTcpAddress(text.substr(0, colon), address) && ParseTcpPort(text.substr(colon + 1), allowZero, port);
}

// Makes `port`'s null-modem partner, if any, unplugged: a cable has two ends.
void UnplugPartner(const std::string& port, const std::string& keep, std::vector<std::string>* notes) {
  // Must run while `port` still has its old "Line" and "Peer" values, that is before SetLine,
  // which deletes "Peer" and would hide the partner from this lookup.
  const std::string key = HostKey(port);
  if (Lower(host::ReadRegistryString(key, "Line").value_or("")) != "null-modem") return;
  const std::string partner = PortName(host::ReadRegistryString(key, "Peer").value_or(""));
  // `keep` is the port about to be joined to this one. If the two already share a cable there is
  // nothing to unplug, and no note should claim otherwise.
  if (partner.empty() || partner == keep) return;
  const std::string partnerKey = HostKey(partner);
  // The partner is touched only if it names `port` back. When COM1 names COM2 but COM2 is cabled
  // to COM3, rewiring COM1 must leave COM2 alone.
  if (Lower(host::ReadRegistryString(partnerKey, "Line").value_or("")) != "null-modem" ||
      PortName(host::ReadRegistryString(partnerKey, "Peer").value_or("")) != port) {
    return;
  }
  host::SetRegistryString(partnerKey, "Line", "none");
  host::DeleteRegistryValue(partnerKey, "Peer");
  notes->push_back("note: " + partner + " was the other end of " + port + "'s null-modem cable; " + partner +
                   "'s line side is now unplugged");
}

// "Peer" has a meaning only for a null-modem line, so any other kind removes it. For "null-modem"
// the caller has to write "Peer" itself afterwards, as ApplyLine does for both ends.
void SetLine(const std::string& port, const std::string& line) {
  const std::string key = HostKey(port);
  host::SetRegistryString(key, "Line", line);
  if (line != "null-modem") host::DeleteRegistryValue(key, "Peer");
}

// Applies one --line option straight to the registry, so each call sees the edits of those before
// it. A refusal may leave some keys already written, which is why the caller gives up the whole
// edit on false.
bool ApplyLine(const std::vector<std::string>& names, const std::string& text, std::vector<std::string>* notes,
               std::string* error) {
  std::string port;
  std::string endpoint;
  if (!SplitAssignment("--line", text, true, &port, &endpoint, error)) return false;
  if (!KnownPort(names, "--line " + text, port, error)) return false;
  // ENDPOINT[,ber=...,seed=...]: the faults and wiring of the line side(s)
  // it makes, after the endpoint.
  const auto comma = endpoint.find(',');
  const std::string faultOptions = comma == std::string::npos ? "" : endpoint.substr(comma + 1);
  // The faults are cut off first so that the endpoint is parsed alone. The tests look for the
  // comma rather than for text after it, so a bare trailing comma still goes to
  // ApplyLineFaultOptions as an empty string.
  if (comma != std::string::npos) endpoint.erase(comma);
  if (comma != std::string::npos && !ApplyLineFaultOptions(faultOptions, HostKey(port), error)) {
    *error = "--line " + text + ": " + *error;
    return false;
  }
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
    // No port is kept here, since leaving a null-modem cable for one of these kinds frees whatever
    // was at its other end.
    UnplugPartner(port, "", notes);
    SetLine(port, kind == "none" ? "none" : kind == "pty" ? "pty" : "loopback");
    return true;
  }
  if (kind == "null") {
    const std::string peer = PortName(rest);
    if (peer.empty()) return bad("expected null:PORT");
    if (peer == port) return bad("a null-modem cable joins two different ports");
    if (!KnownPort(names, "--line " + text, peer, error)) return false;
    // Both ends may be leaving older cables. With COM1-COM2 and COM3-COM4 joined, "COM1=null:COM3"
    // unplugs COM2 in the first call and COM4 in the second, with a note for each. Both calls come
    // before SetLine and the new "Peer" values, because they work from the old ones.
    UnplugPartner(port, peer, notes);
    UnplugPartner(peer, port, notes);
    SetLine(port, "null-modem");
    SetLine(peer, "null-modem");
    host::SetRegistryString(key, "Peer", peer);
    host::SetRegistryString(HostKey(peer), "Peer", port);
    // A noisy cable is noisy both ways.
    if (comma != std::string::npos) ApplyLineFaultOptions(faultOptions, HostKey(peer), error);
    return true;
  }
  if (kind == "tcp-listen" || kind == "tcp") {
    std::string address;
    std::uint16_t tcpPort = 0;
    // Port 0 makes sense only when listening, where it asks for a free port; a connection needs a
    // real port to go to.
    if (!ParseTcpTarget(rest, kind == "tcp-listen", &address, &tcpPort)) {
      return bad(kind == "tcp" ? "expected tcp:ADDR:PORT (an IPv4 address and a port 1-65535)"
                               : "expected tcp-listen:ADDR:PORT (an IPv4 address and a port 0-65535)");
    }
    UnplugPartner(port, "", notes);
    // The option's words and the registry's differ: "tcp-listen" is stored as "tcp", and the
    // option's "tcp", which connects, is stored as "tcp-connect".
    SetLine(port, kind == "tcp" ? "tcp-connect" : "tcp");
    host::SetRegistryString(key, "TcpAddress", address);
    host::SetRegistryDword(key, "TcpPort", tcpPort);
    return true;
  }
  return bad("unknown endpoint \"" + endpoint + "\" (loop, null:PORT, pty, tcp-listen:ADDR:PORT, tcp:ADDR:PORT, none)");
}

// The one rule for an address the application sides listen on, from
// --listen or "ServeListen": a numeric IPv4 or IPv6 address; "localhost"
// stands for 127.0.0.1, as it does for a line's address.
bool ParseListenAddress(const std::string& text, std::string* address) {
  const std::string candidate = Lower(text) == "localhost" ? "127.0.0.1" : text;
  in_addr four{};
  in6_addr six{};
  // inet_pton takes numeric addresses only, so no name is ever looked up; "localhost" works
  // because it was replaced above. The output is written only on success, so a caller's default
  // survives a refusal.
  if (inet_pton(AF_INET, candidate.c_str(), &four) != 1 && inet_pton(AF_INET6, candidate.c_str(), &six) != 1) {
    return false;
  }
  *address = candidate;
  return true;
}

// The application side the host key gives the port, over the default
// (below).
bool ReadServedKeys(PortService* service, std::string* error);

std::vector<std::string> PortNames(const std::vector<PortConfig>& ports) {
  std::vector<std::string> names;
  for (const PortConfig& port : ports) names.push_back(port.name);
  return names;
}

}  // namespace

bool ResolveListenAddress(const std::string& text, std::string* address, std::string* error) {
  if (!ParseListenAddress(text, address)) {
    *error = "--listen " + text + ": expected an IP address (such as 127.0.0.1, 0.0.0.0 or ::1) or localhost";
    return false;
  }
  return true;
}

// Loads the file's text, checks it as it stands, applies the options and checks again. `edited` is
// written only at the end, but the registry is changed from the first line on, even when the
// result is false.
bool EditConfiguration(const std::string& text, const std::string& sourceName, const ServeRequest& request,
                       std::string* edited, std::vector<std::string>* notes, std::string* error) {
  // The registry is shared by the whole process, so keys from an earlier load would otherwise mix
  // with this text.
  host::ClearRegistry();
  if (!host::LoadRegistryText(text, sourceName, error)) return false;
  // The file's own faults are told with its name; the options' by theirs.
  auto fileFault = [&] {
    *error = sourceName + ": " + *error;
    return false;
  };
  std::vector<PortConfig> ports;
  // This reading, before any option is applied, exists to blame the file for its own faults. After
  // the options have been applied, a failure of the same call is no longer reported under the
  // file's name.
  if (!ReadPortConfigs(&ports, error)) return fileFault();
  for (const PortConfig& port : ports) {
    // The service filled in here is thrown away; the call is made only for its checks, so that a
    // bad "Serve..." key is reported with the file's name. PlanServices reads the keys again for
    // their values.
    PortService service;
    service.port = port.name;
    if (!ReadServedKeys(&service, error)) return fileFault();
  }
  const std::vector<std::string> names = PortNames(ports);
  std::map<std::string, std::string> rewired;  // port -> the --line that rewired it
  for (const std::string& line : request.lines) {
    const std::string port = PortName(line.substr(0, line.find('=')));
    // emplace leaves an existing entry alone, so `earlier` still holds the first option for the
    // message. Only the port left of '=' is recorded: "COM1=null:COM2" followed by "COM2=loop" is
    // accepted, and the second option then unplugs COM1 with a note.
    auto [earlier, fresh] = rewired.emplace(port, line);
    // An empty port is let through here because ApplyLine refuses it with the message that shows
    // the expected form.
    if (!port.empty() && !fresh) {
      *error = "--line " + line + ": " + port + "'s line side is already given by --line " + earlier->second +
               "; give each port one --line";
      return false;
    }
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
  // The ports are read again so that the combined result of file and options is checked. The notes
  // are taken from this reading, so they describe the edited configuration and not the file's.
  if (!ReadPortConfigs(&ports, error)) return false;
  for (const PortConfig& port : ports) notes->insert(notes->end(), port.notes.begin(), port.notes.end());
  *edited = host::DumpRegistry();
  return true;
}

namespace {

// A TCP service of the host key: a dword port (0: a free one) or the text
// "off"; a port written as a text is of the wrong type, as for every other
// number of the file. Absent: *present false.
bool ReadServiceKey(const std::string& port, const char* name, bool* present, bool* on, std::uint16_t* tcpPort,
                    std::string* error) {
  const std::string key = HostKey(port);
  // The type is asked for before the value, which tells an absent key from one of the wrong type.
  // When the key is absent, *on and *tcpPort keep what the caller had in them.
  const std::optional<DWORD> type = host::ReadRegistryType(key, name);
  *present = type.has_value();
  if (!type) return true;
  if (*type == REG_DWORD) {
    const DWORD number = host::ReadRegistryDword(key, name).value_or(0);
    // The range has to be checked before the cast to 16 bits: 0x11B58 would otherwise be cut down
    // to 0x1B58 and pass as port 7000.
    if (number > 0xFFFF) {
      *error = ValueError(key, name, DwordText(number), "not a TCP port (0-65535, 0: a free one, or \"off\")");
      return false;
    }
    *on = true;
    *tcpPort = static_cast<std::uint16_t>(number);
    return true;
  }
  const std::string text = host::ReadRegistryString(key, name).value_or("");
  if (Lower(text) == "off") {
    *on = false;
    return true;
  }
  *error = ValueError(key, name, ShownText(text),
                      std::string("\"") + name + "\" is a TCP port, a number: write it as \"" + name +
                          "\"=dword:HEX (0: a free one), or \"off\"");
  return false;
}

bool ParseSeconds(const std::string& text, unsigned* seconds) {
  // Six digits at most, which keeps strtoul far from overflow and matches kMostIdleSeconds.
  if (text.empty() || text.size() > 6 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  *seconds = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

// The limit for both "ServeIdleTimeout" and --idle-timeout. Raising it past six digits also needs
// a longer text allowed in ParseSeconds, or the option could not reach the new limit.
constexpr unsigned kMostIdleSeconds = 999999;

// Lays the host key over what `service` already holds. An absent key leaves its field as it was,
// so the caller sets its defaults before the call.
bool ReadServedKeys(PortService* service, std::string* error) {
  const std::string key = HostKey(service->port);
  bool present = false;
  bool on = false;
  std::uint16_t tcpPort = 0;
  // Tells an RFC 2217 service named in the file from one that is merely the default. A pty quietly
  // replaces the default, but clashes with a named one.
  bool rfc2217Named = false;
  if (!ReadServiceKey(service->port, "ServeRfc2217", &present, &on, &tcpPort, error)) return false;
  if (present) {
    service->rfc2217 = on;
    if (on) service->tcpPort = tcpPort;
    rfc2217Named = on;
  }
  if (!ReadServiceKey(service->port, "ServeTcp", &present, &on, &tcpPort, error)) return false;
  if (present) {
    service->raw = on;
    service->rawPort = tcpPort;
  }
  TypedValues values(key, error);
  const auto link = values.Text("ServePtyLink");
  const auto pty = values.Dword("ServePty");
  const auto listen = values.Text("ServeListen");
  const auto settingsText = values.Text("ServeSettings");
  const auto idleSeconds = values.Dword("ServeIdleTimeout");
  // One test covers all the reads above, so the optional values may be used only after it.
  if (!values.ok()) return false;
  if (pty && *pty > 1) {
    *error = ValueError(key, "ServePty", DwordText(*pty), "1 serves the port as a pty, 0 does not");
    return false;
  }
  // A non-empty link asks for a pty by itself, without "ServePty". An explicit "ServePty" of 0
  // overrules it, and the link is then ignored.
  if ((pty && *pty == 1) || (link && !link->empty() && !(pty && *pty == 0))) {
    // `raw` starts out false, so if it is true here "ServeTcp" has set it, and no separate flag is
    // needed for it.
    if (rfc2217Named || service->raw) {
      *error = ValueError(key, rfc2217Named ? "ServeRfc2217" : "ServeTcp", "",
                          "a port served as a pty (\"ServePty\") has no TCP service: the pty holds it");
      return false;
    }
    service->pty = true;
    service->rfc2217 = false;
    service->ptyLink = link.value_or("");
  }
  if (listen && !ParseListenAddress(*listen, &service->listen)) {
    *error = ValueError(key, "ServeListen", ShownText(*listen),
                        "an IP address (such as 127.0.0.1, 0.0.0.0 or ::1) or localhost");
    return false;
  }
  if (settingsText) {
    gateway::StartSettings settings;
    std::string why;
    if (!gateway::ParseStartSettings(*settingsText, &settings, &why)) {
      *error = ValueError(key, "ServeSettings", ShownText(*settingsText), why);
      return false;
    }
    service->settings = settings;
  }
  if (idleSeconds) {
    if (*idleSeconds > kMostIdleSeconds) {
      *error = ValueError(key, "ServeIdleTimeout", DwordText(*idleSeconds),
                          "seconds, 0 (none) to " + std::to_string(kMostIdleSeconds));
      return false;
    }
    service->idleSeconds = *idleSeconds;
  }
  return true;
}

}  // namespace

// Builds each port's plan in three layers: the numbered default, the host key over it, then the
// options over both. The clash checks come last, since an option may move a service off a port
// that the file or the default gave it.
bool PlanServices(const std::vector<PortConfig>& ports, const ServeRequest& request,
                  std::vector<PortService>* services, std::string* error) {
  services->clear();
  for (const PortConfig& port : ports) {
    PortService service;
    service.port = port.name;
    const auto digits = port.name.find_first_of("0123456789");
    // The default needs both a UART and a number in the name. COM12 has its first digit at index
    // 3, atoi gives 12, and the port is served on 7000 + 12 = 7012.
    if (port.model && digits != std::string::npos) {
      service.rfc2217 = true;
      service.tcpPort = static_cast<std::uint16_t>(kFirstRfc2217Port + std::atoi(port.name.c_str() + digits));
    }
    if (!ReadServedKeys(&service, error)) return false;
    // One entry is added per port, in the order of `ports`. The model check further down relies on
    // this when it uses the same index for both lists.
    services->push_back(service);
  }
  const std::vector<std::string> names = PortNames(ports);
  // Each use follows a successful KnownPort on names from the same ports, so the iterator is never
  // the end and is dereferenced untested.
  auto find = [&](const std::string& name) {
    return std::find_if(services->begin(), services->end(), [&](const PortService& s) { return s.port == name; });
  };
  // --pty replaces TCP services that come from the file or the default, but contradicts one asked
  // for by an option. This list keeps the two cases apart.
  std::vector<std::string> explicitTcp;  // ports given a TCP service by an option
  auto forget = [&](const std::string& port) {
    // A port is added once for each option that names it, so all its entries are removed together.
    explicitTcp.erase(std::remove(explicitTcp.begin(), explicitTcp.end(), port), explicitTcp.end());
  };
  for (const std::string& text : request.rfc2217) {
    std::string port;
    std::string value;
    if (!SplitAssignment("--rfc2217", text, true, &port, &value, error)) return false;
    if (!KnownPort(names, "--rfc2217 " + text, port, error)) return false;
    PortService& service = *find(port);
    if (Lower(value) == "off") {
      service.rfc2217 = false;
      if (!service.raw) forget(port);
      continue;
    }
    if (!ParseTcpPort(value, true, &service.tcpPort)) {
      *error = "--rfc2217 " + text + ": expected a TCP port 0-65535 (0: a free one) or off";
      return false;
    }
    service.rfc2217 = true;
    service.pty = false;  // the option wins over the file's pty
    explicitTcp.push_back(port);
  }
  for (const std::string& text : request.tcp) {
    std::string port;
    std::string value;
    if (!SplitAssignment("--tcp", text, true, &port, &value, error)) return false;
    if (!KnownPort(names, "--tcp " + text, port, error)) return false;
    PortService& service = *find(port);
    if (Lower(value) == "off") {
      service.raw = false;
      if (!service.rfc2217) forget(port);
      continue;
    }
    if (!ParseTcpPort(value, true, &service.rawPort)) {
      *error = "--tcp " + text + ": expected a TCP port 0-65535 (0: a free one) or off";
      return false;
    }
    service.raw = true;
    // If --rfc2217 also named this port, the loop above has already cleared `pty`. This block is
    // then skipped and both TCP services stay on.
    if (service.pty) {
      // The file's pty gives way; RFC 2217 stays off unless asked for.
      service.pty = false;
      service.rfc2217 = false;
    }
    explicitTcp.push_back(port);
  }
  for (const std::string& text : request.ptys) {
    std::string port;
    std::string link;
    if (!SplitAssignment("--pty", text, false, &port, &link, error)) return false;
    if (!KnownPort(names, "--pty " + text, port, error)) return false;
    if (std::find(explicitTcp.begin(), explicitTcp.end(), port) != explicitTcp.end()) {
      *error = "--pty " + text + ": " + port +
               " is also asked for over TCP; a pty is a port's one application side, it holds the port (add --rfc2217 " + port +
               "=off or --tcp " + port + "=off)";
      return false;
    }
    PortService& service = *find(port);
    // What remains on at this point comes from the file or the default, and the pty takes its
    // place. The link is replaced too: "--pty COM1" without a path drops the file's
    // "ServePtyLink".
    service.rfc2217 = false;
    service.raw = false;
    service.pty = true;
    service.ptyLink = link;
  }
  if (!request.listenAddress.empty()) {
    std::string address;
    if (!ResolveListenAddress(request.listenAddress, &address, error)) return false;
    // The option replaces the "ServeListen" of every port, not only of those without one.
    for (PortService& service : *services) service.listen = address;
  }
  for (const std::string& text : request.settings) {
    std::string port;
    std::string value;
    if (!SplitAssignment("--settings", text, true, &port, &value, error)) return false;
    if (!KnownPort(names, "--settings " + text, port, error)) return false;
    gateway::StartSettings settings;
    std::string why;
    if (!gateway::ParseStartSettings(value, &settings, &why)) {
      *error = "--settings " + text + ": " + why;
      return false;
    }
    find(port)->settings = settings;
  }
  for (const std::string& text : request.idleTimeouts) {
    std::string port;
    std::string value = text;
    // Without '=' the port stays empty, which below means every port. "=30" cannot reach that
    // case, as SplitAssignment refuses an empty port.
    if (text.find('=') != std::string::npos) {
      if (!SplitAssignment("--idle-timeout", text, true, &port, &value, error)) return false;
      if (!KnownPort(names, "--idle-timeout " + text, port, error)) return false;
    }
    unsigned seconds = 0;
    if (!ParseSeconds(value, &seconds) || seconds > kMostIdleSeconds) {
      *error = "--idle-timeout " + text + ": expected [PORT=]SECONDS, a whole number of seconds 0 (none) to " +
               std::to_string(kMostIdleSeconds);
      return false;
    }
    for (PortService& service : *services) {
      // Options take effect in the order given and the last one wins. "60" then "COM1=30" leaves
      // COM1 at 30 and the others at 60, while the reverse order puts COM1 at 60 as well.
      if (port.empty() || service.port == port) service.idleSeconds = seconds;
    }
  }
  // A line side's listener is this host's own use of its port.
  const auto overlaps = [](const std::string& line, const std::string& service) {
    const auto any = [](const std::string& a) { return a == "0.0.0.0" || a == "::"; };
    return line == service || any(line) || any(service);
  };
  for (const PortConfig& port : ports) {
    // Port 0 is skipped because the real number is not known until the listener is opened, so
    // there is nothing to compare yet.
    if (port.line != LineKind::Tcp || port.tcpPort == 0) continue;
    for (const PortService& service : *services) {
      const struct {
        bool on;
        std::uint16_t tcpPort;
        const char* what;
        const char* option;
      } listeners[] = {{service.rfc2217, service.tcpPort, "RFC 2217", "--rfc2217"},
                       {service.raw, service.rawPort, "raw TCP", "--tcp"}};
      for (const auto& listener : listeners) {
        if (!listener.on || listener.tcpPort != port.tcpPort || !overlaps(port.tcpAddress, service.listen)) continue;
        *error = service.port + "'s application side (" + listener.what + ") would listen on TCP port " +
                 std::to_string(listener.tcpPort) + ", where " + port.name + "'s line side listens (tcp-listen:" +
                 port.tcpAddress + ":" + std::to_string(port.tcpPort) + "); move one of them (" + listener.option +
                 " " + service.port + "=N, or another port in " + port.name + "'s --line)";
        return false;
      }
    }
  }
  std::map<std::pair<std::string, std::uint16_t>, std::string> taken;
  for (std::size_t i = 0; i < services->size(); ++i) {
    const PortService& service = (*services)[i];
    if (!service.rfc2217 && !service.pty && !service.raw) continue;
    // The default is never given to a port without a model, so such a port gets here only when a
    // key or an option asked for it to be served.
    if (!ports[i].model) {
      *error = service.port + ": cannot be served, it has no UART (\"NoModel\")";
      return false;
    }
    const std::pair<bool, std::uint16_t> listeners[] = {{service.rfc2217, service.tcpPort},
                                                        {service.raw, service.rawPort}};
    // The binding must stay a reference: the label below tells the two entries apart by comparing
    // the address of `tcpPort` with the array's first element, which a copy would never match.
    for (const auto& [on, tcpPort] : listeners) {
      if (!on || tcpPort == 0) continue;
      const std::string what = service.port + (&tcpPort == &listeners[0].second ? " (RFC 2217)" : " (raw TCP)");
      // emplace fails when the pair is already taken. That also catches one port whose RFC 2217
      // and raw services were given the same number.
      auto [other, fresh] = taken.emplace(std::make_pair(service.listen, tcpPort), what);
      if (!fresh) {
        *error = (service.rfc2217 && service.raw ? "--rfc2217/--tcp: " : service.raw ? "--tcp: " : "--rfc2217: ") +
                 other->second + " and " + what + " both on TCP port " + std::to_string(tcpPort);
        return false;
      }
    }
  }
  return true;
}

bool PlanRecordings(const std::vector<PortConfig>& ports, const ServeRequest& request,
                    std::vector<PortRecordingPlan>* plan, std::string* error) {
  plan->clear();
  const std::vector<std::string> names = PortNames(ports);
  // Checks one ask and appends it to the plan. Traces are added before dumps, and each is compared
  // with everything planned so far, so a --vcd cannot reuse the file of a --trace, even on another
  // port.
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
      // Paths are compared as written; two spellings of one file count as different.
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

// Gathers all files of a port into one session, since a port gets a single recording with several
// targets. A plan of COM1 trace, COM2 trace and COM1 dump starts two sessions, the first with two
// targets.
bool StartRecordings(HostSystem& system, const std::vector<PortRecordingPlan>& plan,
                     std::vector<std::unique_ptr<machine::uart16550::PortRecording>>* recordings, std::string* error) {
  using machine::uart16550::PortRecording;
  recordings->clear();
  std::vector<std::string> started;
  for (const PortRecordingPlan& first : plan) {
    // The outer loop meets a port once per file, but the inner loop collected all its files the
    // first time, so later meetings are skipped.
    if (std::find(started.begin(), started.end(), first.port) != started.end()) continue;
    started.push_back(first.port);
    std::vector<PortRecording::Target> targets;
    for (const PortRecordingPlan& recording : plan) {
      if (recording.port != first.port) continue;
      targets.push_back({recording.vcd ? PortRecording::Kind::kVcd : PortRecording::Kind::kTrace, recording.path});
    }
    auto* model = system.Model(first.port);
    // Preset for the case of no model, where Start is not called and nothing else would fill in
    // the reason.
    std::string why = "it has no 16550 model";
    auto session = model == nullptr ? nullptr : PortRecording::Start(*model, first.port, targets, &why);
    if (session == nullptr) {
      *error = first.port + ": cannot record: " + why;
      // Drops the sessions already started for earlier ports, so a failure never leaves only part
      // of the plan recording.
      recordings->clear();
      return false;
    }
    recordings->push_back(std::move(session));
  }
  return true;
}

}  // namespace tools
