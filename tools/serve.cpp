#include "tools/serve.h"

#include <signal.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/pty_front_end.h"
#include "gateway/rfc2217_server.h"
#include "platform/host/registry.h"
#include "tools/default_config.h"
#include "tools/host_system.h"

namespace tools {

namespace {

// Lines from the host's threads and the main thread, kept whole. While the
// start-up table is being made, the host's own lines wait behind it.
class Console {
 public:
  void Out(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex);
    std::cout << line << std::endl;
  }
  void FromHost(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex);
    if (holding) {
      held.push_back(line);
      return;
    }
    std::cout << "host: " << line << std::endl;
  }
  // Drops what the host said while it was being built: the table says it.
  void DropHeld() {
    std::lock_guard<std::mutex> hold(mutex);
    held.clear();
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex);
    holding = false;
    for (const std::string& line : held) std::cout << "host: " << line << "\n";
    std::cout << std::flush;
    held.clear();
  }
  void Err(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex);
    std::cerr << line << std::endl;
  }

 private:
  std::mutex mutex;
  bool holding = true;             // guarded by mutex
  std::vector<std::string> held;   // guarded by mutex
};

struct ServedPort {
  PortService plan;
  std::unique_ptr<gateway::Rfc2217Server> rfc2217;
  std::unique_ptr<gateway::PtyFrontEnd> pty;
  std::string address;  // where the application side is served
  std::string reach;    // what a local client names to reach it

  gateway::ServerStats Stats() const {
    if (rfc2217 != nullptr) return rfc2217->Stats();
    if (pty != nullptr) return pty->Stats();
    return {};
  }
};

std::string Hex(DWORD value) {
  std::ostringstream text;
  text << "0x" << std::hex << std::uppercase << value;
  return text.str();
}

bool ReadConfig(const ServeRequest& request, std::string* text, std::string* name, std::string* error) {
  if (request.configFile.empty()) {
    *text = kDefaultConfig;
    *name = kDefaultConfigName;
    return true;
  }
  std::ifstream file(request.configFile);
  std::ostringstream contents;
  if (!file || !(contents << file.rdbuf())) {
    *error = request.configFile + ": cannot be read";
    return false;
  }
  *text = contents.str();
  *name = request.configFile;
  return true;
}

std::string LineSide(const HostSystem& system, const PortConfig& port) {
  const std::string address = system.LineAddress(port.name);
  const std::string pacing = port.time == PortTime::Virtual ? ", virtual time"
                             : port.time == PortTime::Paced ? ", paced"
                                                            : ", unpaced";
  switch (port.line) {
    case LineKind::None:
      return "unplugged";
    case LineKind::Loopback:
      return "loopback plug (TX to RX, RTS to CTS, DTR to DSR and DCD)" + pacing;
    case LineKind::NullModem:
      return "null-modem cable to " + port.peer + pacing;
    case LineKind::Pty:
      return "host pty " + address + pacing + "; the far device opens it, e.g. picocom -b 115200 " + address;
    case LineKind::Tcp:
      return "TCP listener " + address + " (raw bytes)" + pacing + "; the far device connects, e.g. socat - TCP:" +
             address;
    case LineKind::TcpConnect:
      return "TCP connection to " + address + " (raw bytes)" + pacing;
  }
  return "";
}

std::string DeviceClass(const HostSystem& system, const PortConfig& port) {
  std::string text = system.UsesInterruptHandler(port.name) ? "shared-interrupt 16550 (installable handler)"
                                                            : "plain 16550";
  text += port.bus == BusKind::Io ? ", I/O port " : ", memory ";
  text += Hex(port.base) + ", IRQ " + std::to_string(port.irq);
  const std::string uart = host::ReadRegistryString("Host\\Ports\\" + port.name, "Uart").value_or("");
  if (!uart.empty()) text += ", UART " + uart;
  return text;
}

// A wildcard address is reached locally through loopback.
std::string UrlHost(const std::string& address) {
  if (address == "0.0.0.0") return "127.0.0.1";
  if (address == "::") return "[::1]";
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// Starts the application side of every port; false with *error on the first
// that cannot be had (its listening port in use, the port held elsewhere).
bool StartServices(const std::vector<PortService>& plan, const std::string& listen, std::vector<ServedPort>* served,
                   std::string* error) {
  for (const PortService& service : plan) {
    ServedPort port;
    port.plan = service;
    std::string why;
    if (service.rfc2217) {
      port.rfc2217 = gateway::Rfc2217Server::Start(service.port, listen, service.tcpPort, &why);
      if (port.rfc2217 == nullptr) {
        *error = service.port + ": cannot serve RFC 2217 on " + listen + ":" + std::to_string(service.tcpPort) +
                 ": " + why;
        return false;
      }
      const std::string tcpPort = ":" + std::to_string(port.rfc2217->Port());
      port.address = (listen.find(':') != std::string::npos ? "[" + listen + "]" : listen) + tcpPort;
      port.reach = UrlHost(listen) + tcpPort;
    } else if (service.pty) {
      port.pty = gateway::PtyFrontEnd::Start(service.port, service.ptyLink, &why);
      if (port.pty == nullptr) {
        *error = service.port + ": cannot serve a pty: " + why;
        return false;
      }
      port.address = port.pty->Path();
      port.reach = port.pty->LinkPath().empty() ? port.pty->Path() : port.pty->LinkPath();
    }
    served->push_back(std::move(port));
  }
  return true;
}

void PrintPorts(Console& console, HostSystem& system, const std::vector<ServedPort>& served) {
  for (std::size_t i = 0; i < system.Ports().size(); ++i) {
    const PortConfig& port = system.Ports()[i];
    const ServedPort& service = served[i];
    if (!port.model) {
      console.Out(port.name + "  not active: no UART at its window (\"NoModel\")");
      continue;
    }
    console.Out(port.name + "  " + DeviceClass(system, port));
    console.Out("  line side         " + LineSide(system, port));
    if (service.rfc2217 != nullptr) {
      console.Out("  application side  RFC 2217 on " + service.address);
      console.Out("  connect with      pyserial-miniterm rfc2217://" + service.reach + " 115200");
    } else if (service.pty != nullptr) {
      std::string where = "pty " + service.pty->Path() + " (";
      if (!service.pty->LinkPath().empty()) where += "link " + service.pty->LinkPath() + "; ";
      console.Out("  application side  " + where + "modem lines do not travel over a pty)");
      console.Out("  connect with      picocom -b 115200 " + service.reach);
    } else {
      console.Out("  application side  not served");
    }
  }
}

void PrintStats(Console& console, HostSystem& system, const std::vector<ServedPort>& served) {
  for (std::size_t i = 0; i < system.Ports().size(); ++i) {
    const PortConfig& port = system.Ports()[i];
    auto* model = system.Model(port.name);
    if (model == nullptr) continue;
    const machine::uart16550::LineCounters line = model->Counters();
    const gateway::ServerStats stats = served[i].Stats();
    std::ostringstream text;
    text << "stats " << port.name << ": to port " << stats.bytesToPort << " bytes, from port " << stats.bytesFromPort
         << " bytes, line errors " << line.framingErrors + line.parityErrors << ", overruns " << line.overruns
         << ", breaks " << line.breaksReceived << ", client "
         << (stats.clientConnected ? "connected" : "not connected");
    if (served[i].rfc2217 != nullptr) text << " (" << stats.clientsServed << " served)";
    console.Out(text.str());
  }
}

// Waits for SIGINT or SIGTERM (blocked in every thread), printing the
// counters every `statsSeconds` when asked.
void WaitForStop(const ServeRequest& request, Console& console, HostSystem& system,
                 const std::vector<ServedPort>& served) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  for (;;) {
    if (request.statsSeconds <= 0) {
      int signal = 0;
      if (sigwait(&stop, &signal) == 0) return;
      continue;
    }
    timespec period{};
    period.tv_sec = static_cast<time_t>(request.statsSeconds);
    period.tv_nsec = static_cast<long>(std::fmod(request.statsSeconds, 1.0) * 1e9);
    if (sigtimedwait(&stop, nullptr, &period) >= 0) return;
    if (errno == EAGAIN) PrintStats(console, system, served);
  }
}

}  // namespace

int RunServe(const ServeRequest& request) {
  Console console;
  // Blocked before the first thread starts, so that every thread inherits
  // the mask and the main thread alone takes the stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto refuse = [&](const std::string& problem) {
    console.Err("comhost: " + problem);
    return kServeRefused;
  };
  std::string text;
  std::string sourceName;
  std::string error;
  if (!ReadConfig(request, &text, &sourceName, &error)) return refuse(error);
  std::string edited;
  std::vector<std::string> notes;
  if (!EditConfiguration(text, sourceName, request, &edited, &notes, &error)) return refuse(error);
  std::vector<PortConfig> ports;
  if (!ReadPortConfigs(&ports, &error)) return refuse(error);
  std::vector<PortService> plan;
  if (!PlanServices(ports, request, &plan, &error)) return refuse(error);

  auto system = HostSystem::FromRegistryText(edited, &error, [&console](const std::string& line) {
    console.FromHost(line);
  });
  if (system == nullptr) return refuse(error);
  console.DropHeld();

  std::vector<ServedPort> served;
  if (!StartServices(plan, request.listenAddress, &served, &error)) {
    served.clear();
    system.reset();
    return refuse(error);
  }
  console.Out("comhost: " + sourceName);
  for (const std::string& note : notes) console.Out(note);
  if (!IsLoopbackAddress(request.listenAddress)) {
    console.Out("warning: the application sides listen on " + request.listenAddress +
                ": anyone who can reach that address controls the ports");
  }
  PrintPorts(console, *system, served);
  console.Out("comhost: running; Ctrl-C (SIGINT) or SIGTERM stops");
  console.Release();

  WaitForStop(request, console, *system, served);
  console.Out("comhost: stopping");
  served.clear();  // closes the clients and their ports
  system.reset();  // deactivates the ports
  return kServeStopped;
}

}  // namespace tools
