#include "tools/line_endpoints.h"

#include <algorithm>

namespace tools {

using machine::uart16550::LoopbackPlug;
using machine::uart16550::NullModemCable;
using machine::uart16550::Uart16550Model;

LineEndpoints::~LineEndpoints() {
  cables.clear();
  plugs.clear();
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
    case LineKind::Pty:
    case LineKind::Tcp:
      *error = port.name + ": pty and tcp lines are not available in this build";
      return false;
  }
  return false;
}

std::string LineEndpoints::Address(const std::string& portName) const {
  auto found = addresses.find(portName);
  return found != addresses.end() ? found->second : std::string();
}

}  // namespace tools
