#include "tools/line_endpoints.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace tools {

using machine::uart16550::LoopbackPlug;
using machine::uart16550::NullModemCable;
using machine::uart16550::PtyEndpoint;
using machine::uart16550::TcpEndpoint;
using machine::uart16550::Uart16550Model;

LineEndpoints::~LineEndpoints() {
  tcps.clear();
  ptys.clear();
  cables.clear();
  plugs.clear();
  for (const std::string& link : links) unlink(link.c_str());
}

bool LineEndpoints::Wire(const std::vector<PortConfig>& ports,
                         const std::vector<std::unique_ptr<Uart16550Model>>& models, std::size_t index,
                         std::string* error) {
  const PortConfig& port = ports[index];
  Uart16550Model* model = models[index].get();
  if (port.line == LineKind::None) return true;
  if (model == nullptr) {
    *error = port.name + ": a line needs a model (\"NoModel\" is set)";
    return false;
  }
  switch (port.line) {
    case LineKind::None:
      return true;
    case LineKind::Loopback:
      plugs.push_back(std::make_unique<LoopbackPlug>(*model));
      return true;
    case LineKind::NullModem: {
      if (std::find(cabled.begin(), cabled.end(), port.name) != cabled.end()) return true;
      std::size_t peer = 0;
      while (ports[peer].name != port.peer) ++peer;  // the configuration checked that it exists
      const PortConfig& other = ports[peer];
      if (other.line != LineKind::NullModem || other.peer != port.name) {
        *error = port.name + ": its null-modem peer " + other.name + " does not name it back";
        return false;
      }
      cables.push_back(std::make_unique<NullModemCable>(*model, *models[peer]));
      cabled.push_back(port.name);
      cabled.push_back(other.name);
      return true;
    }
    // The host endpoints report a failure to get their pty or socket as an
    // exception; it ends here as the error of the build.
    case LineKind::Pty:
      try {
        ptys.push_back(std::make_unique<PtyEndpoint>(*model));
      } catch (const std::system_error& failure) {
        *error = port.name + ": no pseudo-terminal: " + failure.what();
        return false;
      }
      addresses[port.name] = ptys.back()->Name();
      if (!port.ptyLink.empty()) {
        unlink(port.ptyLink.c_str());
        if (symlink(ptys.back()->Name().c_str(), port.ptyLink.c_str()) != 0) {
          *error = port.name + ": cannot link " + port.ptyLink + " to " + ptys.back()->Name();
          return false;
        }
        links.push_back(port.ptyLink);
      }
      return true;
    case LineKind::Tcp:
      try {
        tcps.push_back(TcpEndpoint::Listen(*model, port.tcpAddress, static_cast<std::uint16_t>(port.tcpPort)));
      } catch (const std::system_error& failure) {
        *error = port.name + ": cannot listen on " + port.tcpAddress + ":" + std::to_string(port.tcpPort) + ": " +
                 failure.what();
        return false;
      }
      addresses[port.name] = port.tcpAddress + ":" + std::to_string(tcps.back()->Port());
      return true;
    case LineKind::TcpConnect:
      try {
        tcps.push_back(TcpEndpoint::Connect(*model, port.tcpAddress, static_cast<std::uint16_t>(port.tcpPort)));
      } catch (const std::system_error& failure) {
        *error = port.name + ": cannot connect to " + port.tcpAddress + ":" + std::to_string(port.tcpPort) + ": " +
                 failure.what();
        return false;
      }
      addresses[port.name] = port.tcpAddress + ":" + std::to_string(port.tcpPort);
      return true;
  }
  return false;
}

std::string LineEndpoints::Address(const std::string& portName) const {
  auto found = addresses.find(portName);
  return found != addresses.end() ? found->second : std::string();
}

}  // namespace tools
