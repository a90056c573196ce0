// What `comhost serve` is asked to do, and how the asks become the host's
// configuration. The line side of each port is rewired by editing its host
// key (Host\Ports\COMn) before the host is built; the application side (an
// RFC 2217 server or a pty front end per port) is planned here and started
// once the ports are active.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
  std::string listenAddress = "127.0.0.1";
  bool unpaced = false;
  double statsSeconds = 0;
  std::vector<std::string> traces;  // --trace COM1=FILE
  std::vector<std::string> vcds;    // --vcd COM1=FILE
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
// note per side effect worth telling (a null-modem partner left unplugged).
// False with *error naming the option at fault. Leaves the process's
// registry holding the edited tree.
bool EditConfiguration(const std::string& text, const std::string& sourceName, const ServeRequest& request,
                       std::string* edited, std::vector<std::string>* notes, std::string* error);

// The application side of every port: COMn over RFC 2217 on 7000 + n unless
// the options say otherwise. False with *error on an unknown port, a bad
// number or a port asked to be served both ways.
bool PlanServices(const std::vector<PortConfig>& ports, const ServeRequest& request,
                  std::vector<PortService>* services, std::string* error);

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

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(const std::string& address);

}  // namespace tools
