/*
 * Joins each port's 16550 model to what the configuration puts at the other end of its line: a
 * loopback plug, a cable to another port's model, a pseudo-terminal or a TCP connection. Wire runs
 * once per port, picks the endpoint by line kind and keeps it in the list for that kind, while the
 * endpoint refers to the model, which must outlive it. Pty and TCP lines also record where they
 * can be reached, which Address later looks up by port name. Link adds a fixed path to a pty, and
 * the destructor takes such paths away again.
 */
#include "tools/line_endpoints.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

#include "tools/line_fault_settings.h"

namespace tools {

using machine::uart16550::LoopbackPlug;
using machine::uart16550::NullModemCable;
using machine::uart16550::PtyEndpoint;
using machine::uart16550::TcpEndpoint;
using machine::uart16550::Uart16550Model;

namespace {

constexpr char kPtyDirectory[] = "/dev/pts/";

}  // namespace

// The endpoints end first, then the links. A link goes only if it still leads to the target
// recorded for it, so one that has since been pointed elsewhere stays.
LineEndpoints::~LineEndpoints() {
  tcps.clear();
  ptys.clear();
  cables.clear();
  plugs.clear();
  for (const auto& [path, target] : links) {
    char existing[PATH_MAX];
    // readlink writes no terminating zero, so the text is built from the returned length; -1 for a
    // missing path fails the test below.
    const ssize_t n = readlink(path.c_str(), existing, sizeof existing - 1);
    if (n > 0 && std::string(existing, static_cast<std::size_t>(n)) == target) unlink(path.c_str());
  }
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
  // Before the line is joined, so that every character crosses it as set.
  if (port.faults.Any()) model->SetLineFaults(port.faults, FaultStream(port.name));
  switch (port.line) {
    case LineKind::None:
      return true;
    case LineKind::Loopback:
      plugs.push_back(std::make_unique<LoopbackPlug>(*model, port.wiring));
      return true;
    case LineKind::NullModem: {
      // The cable was made when the other port of the pair was wired, and a second one would join
      // the same two models twice.
      if (std::find(cabled.begin(), cabled.end(), port.name) != cabled.end()) return true;
      std::size_t peer = 0;
      while (ports[peer].name != port.peer) ++peer;  // the configuration checked that it exists
      const PortConfig& other = ports[peer];
      // Both ports must be null-modem and name each other: COM1 naming COM2 is refused when COM2
      // names COM3.
      if (other.line != LineKind::NullModem || other.peer != port.name) {
        *error = port.name + ": its null-modem peer " + other.name + " does not name it back";
        return false;
      }
      // Each side's wiring says what drives its own inputs.
      cables.push_back(std::make_unique<NullModemCable>(*model, *models[peer], other.wiring, port.wiring));
      // Both names are entered, so the peer's own turn ends at the check above.
      cabled.push_back(port.name);
      cabled.push_back(other.name);
      return true;
    }
    case LineKind::Pty: {
      std::string why;
      std::unique_ptr<PtyEndpoint> pty = PtyEndpoint::Open(*model, &why);
      if (pty == nullptr) {
        *error = ValueError("Host\\Ports\\" + port.name, "Line", "\"pty\"", why);
        return false;
      }
      ptys.push_back(std::move(pty));
      // The address is the pty's own name even when a link is made to it as well.
      addresses[port.name] = ptys.back()->Name();
      return port.ptyLink.empty() || Link(port, ptys.back()->Name(), error);
    }
    case LineKind::Tcp: {
      std::string why;
      // The cast keeps the low 16 bits, so the number must already lie within 0 to 65535.
      auto tcp = TcpEndpoint::Listen(*model, port.tcpAddress, static_cast<std::uint16_t>(port.tcpPort), port.name,
                                     log, &why);
      if (tcp == nullptr) {
        *error = ValueError("Host\\Ports\\" + port.name, "TcpPort", DwordText(port.tcpPort), why);
        return false;
      }
      tcps.push_back(std::move(tcp));
      // The number is asked of the endpoint, not copied from the configuration, so it is the one
      // being listened on.
      addresses[port.name] = port.tcpAddress + ":" + std::to_string(tcps.back()->Port());
      return true;
    }
    // A far device that is not up yet, or leaves, is dialled again until it
    // answers; only an address that can never work ends the build.
    case LineKind::TcpConnect: {
      std::string why;
      auto tcp =
          TcpEndpoint::Dial(*model, port.tcpAddress, static_cast<std::uint16_t>(port.tcpPort), port.name, log, &why);
      if (tcp == nullptr) {
        *error = port.name + ": " + why;
        return false;
      }
      tcps.push_back(std::move(tcp));
      // Here the address is the far device's, as configured, since this side dials out.
      addresses[port.name] = port.tcpAddress + ":" + std::to_string(port.tcpPort);
      return true;
    }
  }
  return false;
}

// Only a link this host made (to a pseudo-terminal, now or in an earlier run
// that ended without removing it) is replaced; any other file is the user's.
bool LineEndpoints::Link(const PortConfig& port, const std::string& target, std::string* error) {
  const std::string& path = port.ptyLink;
  struct stat status {};
  // lstat looks at the link itself. stat would follow it and fail on a link whose pseudo-terminal
  // is gone, and symlink below would then find the path taken.
  if (lstat(path.c_str(), &status) == 0) {
    char existing[PATH_MAX];
    const ssize_t n = S_ISLNK(status.st_mode) ? readlink(path.c_str(), existing, sizeof existing - 1) : -1;
    // A test for the start of the text: a link to /dev/pts/5 may be replaced, one to /dev/ttyS0
    // may not.
    const bool ours = n > 0 && std::string(existing, static_cast<std::size_t>(n)).rfind(kPtyDirectory, 0) == 0;
    if (!ours) {
      *error = ValueError("Host\\Ports\\" + port.name, "PtyLink", "\"" + path + "\"",
                          "the path exists and is not a link to a pseudo-terminal; it is left as it is");
      return false;
    }
    // symlink does not overwrite an existing path, so the old link has to go first.
    unlink(path.c_str());
  }
  if (symlink(target.c_str(), path.c_str()) != 0) {
    *error = ValueError("Host\\Ports\\" + port.name, "PtyLink", "\"" + path + "\"",
                        "cannot make the link to " + target + ": " + std::strerror(errno));
    return false;
  }
  // Recorded only once the link exists, so the destructor leaves alone a path that could not be
  // made.
  links.emplace_back(path, target);
  return true;
}

std::string LineEndpoints::Address(const std::string& portName) const {
  auto found = addresses.find(portName);
  return found != addresses.end() ? found->second : std::string();
}

}  // namespace tools
