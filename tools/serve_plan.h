// What `comhost serve` is asked to do, and how the asks become the host's
// configuration. The line side of each port is rewired by editing its host
// key (Host\Ports\COMn) before the host is built; the application side (an
// RFC 2217 server or a pty front end per port) is planned here and started
// once the ports are active.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/line_settings.h"
#include "machine/uart16550/port_recording.h"
#include "tools/host_config.h"

namespace tools {

// The options as given, each in its command-line form ("COM1=loop").
struct ServeRequest {
  std::string configFile;  // empty: the built-in default
  std::vector<std::string> lines;
  std::vector<std::string> rfc2217;
  std::vector<std::string> ptys;
  std::vector<std::string> uarts;
  std::vector<std::string> tcp;           // "COM1=7101", "COM1=off": raw TCP
  std::vector<std::string> settings;      // "COM1=115200,8N1,rtscts"
  std::vector<std::string> idleTimeouts;  // "COM1=30" or "30" (every port)
  std::string listenAddress;              // empty: each port's "ServeListen", else 127.0.0.1
  bool unpaced = false;
  double statsSeconds = 0;
  std::string logLevel = "info";          // error, warning, info, debug
  std::string logTarget = "stderr";       // stderr or journal
  std::vector<std::string> traces;  // --trace COM1=FILE
  std::vector<std::string> vcds;    // --vcd COM1=FILE
};

// The application side of one port.
struct PortService {
  std::string port;       // COM1
  bool rfc2217 = false;
  std::uint16_t tcpPort = 0;  // 0: a free one
  bool raw = false;           // raw TCP besides or instead of RFC 2217
  std::uint16_t rawPort = 0;  // 0: a free one
  bool pty = false;
  std::string ptyLink;    // empty: no link
  std::string listen = "127.0.0.1";  // where the TCP services listen
  std::optional<gateway::StartSettings> settings;  // what a client starts with; none: the port's defaults
  unsigned idleSeconds = 0;  // 0: no idle timeout
};

constexpr std::uint16_t kFirstRfc2217Port = 7000;  // COMn is served on 7000 + n unless told otherwise

// The registry text with the line, pacing and UART options applied, and one
// note per side effect worth telling (a null-modem partner left unplugged)
// and per port note of the configuration read back (ReadPortConfigs). False
// with *error naming the option at fault, or starting with `sourceName` for
// a fault of the file. Leaves the process's registry holding the edited tree.
bool EditConfiguration(const std::string& text, const std::string& sourceName, const ServeRequest& request,
                       std::string* edited, std::vector<std::string>* notes, std::string* error);

// The application side of every port: what its host key says ("ServeRfc2217",
// "ServeTcp", "ServePty", "ServePtyLink", "ServeListen", "ServeSettings",
// "ServeIdleTimeout"; README.md), with the options over it; without either,
// COMn over RFC 2217 on 7000 + n. Reads the registry EditConfiguration left.
// False with *error on an unknown port, a bad value (naming the key or the
// option), a TCP port taken twice, a pty asked for with a TCP service, or a
// TCP service on a port that a line side already listens on.
bool PlanServices(const std::vector<PortConfig>& ports, const ServeRequest& request,
                  std::vector<PortService>* services, std::string* error);

// The address the application sides listen on, from --listen: an IP
// address, or "localhost" for 127.0.0.1 (as a line's tcp-listen takes it);
// "ServeListen" follows the same rule. False with *error naming the option
// for anything else.
bool ResolveListenAddress(const std::string& text, std::string* address, std::string* error);

// One file a port is recorded into: a traffic trace or a value-change dump.
struct PortRecordingPlan {
  std::string port;
  bool vcd = false;
  std::string path;
};

// The --trace and --vcd asks, in order. False with *error on an unknown
// port, one without our 16550 model (none, or QEMU's), a dump of an unpaced
// port (its characters have no timing), or a file named twice.
bool PlanRecordings(const std::vector<PortConfig>& ports, const ServeRequest& request,
                    std::vector<PortRecordingPlan>* plan, std::string* error);

class HostSystem;

// Starts the planned recordings, one per port; false with *error naming the
// file that cannot be written (and none is left running).
bool StartRecordings(HostSystem& system, const std::vector<PortRecordingPlan>& plan,
                     std::vector<std::unique_ptr<machine::uart16550::PortRecording>>* recordings, std::string* error);

}  // namespace tools
