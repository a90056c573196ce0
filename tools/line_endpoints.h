// The line endpoints of the host's ports, made as the configuration says and
// destroyed before the models they connect.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "machine/uart16550/cable.h"
#include "machine/uart16550/pty_endpoint.h"
#include "machine/uart16550/tcp_endpoint.h"
#include "machine/uart16550/uart16550_model.h"
#include "tools/host_config.h"

namespace tools {

class LineEndpoints {
 public:
  LineEndpoints() = default;
  ~LineEndpoints();
  LineEndpoints(const LineEndpoints&) = delete;
  LineEndpoints& operator=(const LineEndpoints&) = delete;

  // Wires port `index` (models parallel to ports). A null-modem cable is made
  // once, by the first of its two ports. False with *error when the line
  // cannot be made.
  bool Wire(const std::vector<PortConfig>& ports,
            const std::vector<std::unique_ptr<machine::uart16550::Uart16550Model>>& models, std::size_t index,
            std::string* error);
  // Where a pty or tcp line of the port can be reached; empty otherwise.
  std::string Address(const std::string& portName) const;

  // Where tcp lines report a refused second device and a far device that
  // comes and goes; set before Wire. Called on the lines' own threads.
  machine::uart16550::TcpEndpoint::Log log;

 private:
  std::vector<std::unique_ptr<machine::uart16550::LoopbackPlug>> plugs;
  std::vector<std::unique_ptr<machine::uart16550::NullModemCable>> cables;
  std::vector<std::unique_ptr<machine::uart16550::PtyEndpoint>> ptys;
  std::vector<std::unique_ptr<machine::uart16550::TcpEndpoint>> tcps;
  bool Link(const PortConfig& port, const std::string& target, std::string* error);

  // Symbolic links made to ptys (path, target), removed at the end if they
  // still lead there.
  std::vector<std::pair<std::string, std::string>> links;
  std::vector<std::string> cabled;  // ports already joined by a cable
  std::map<std::string, std::string> addresses;
};

}  // namespace tools
