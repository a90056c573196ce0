// What `comhost serve` is asked to do, and how the asks become the host's
// configuration. The line side of each port is rewired by editing its host
// key (Host\Ports\COMn) before the host is built; the application side (an
// RFC 2217 server or a pty front end per port) is planned here and started
// once the ports are active.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/host_config.h"

namespace tools {

// The options as given, each in its command-line form ("COM1=loop").
struct ServeRequest {
  std::string configFile;  // empty: the built-in default
  std::vector<std::string> lines;
  std::vector<std::string> rfc2217;
  std::vector<std::string> ptys;
  std::vector<std::string> uarts;
  std::string listenAddress = "127.0.0.1";
  bool unpaced = false;
  double statsSeconds = 0;
};

// The application side of one port.
struct PortService {
  std::string port;       // COM1
  bool rfc2217 = false;
  std::uint16_t tcpPort = 0;  // 0: a free one
  bool pty = false;
  std::string ptyLink;    // empty: no link
};

constexpr std::uint16_t kFirstRfc2217Port = 7000;  // COMn is served on 7000 + n unless told otherwise

// The registry text with the line, pacing and UART options applied, and one
// note per side effect worth telling (a null-modem partner left unplugged)
// and per port note of the configuration read back (ReadPortConfigs). False
// with *error naming the option at fault, or starting with `sourceName` for
// a fault of the file. Leaves the process's registry holding the edited tree.
bool EditConfiguration(const std::string& text, const std::string& sourceName, const ServeRequest& request,
                       std::string* edited, std::vector<std::string>* notes, std::string* error);

// The application side of every port: COMn over RFC 2217 on 7000 + n unless
// the options say otherwise. False with *error on an unknown port, a bad
// number, a port asked to be served both ways, or an RFC 2217 port that a
// line side already listens on.
bool PlanServices(const std::vector<PortConfig>& ports, const ServeRequest& request,
                  std::vector<PortService>* services, std::string* error);

// The address the application sides listen on, from --listen: an IP
// address, or "localhost" for 127.0.0.1 (as a line's tcp-listen takes it).
// False with *error naming the option for anything else.
bool ResolveListenAddress(const std::string& text, std::string* address, std::string* error);

}  // namespace tools
