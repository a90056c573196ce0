// The UART's line as a TCP connection carrying raw bytes. Listen accepts one
// connection at a time (the next after the far end closes); Connect dials
// out once. The modem inputs are CTS, DSR and DCD on while connected.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "machine/uart16550/host_link.h"

namespace machine::uart16550 {

class TcpEndpoint {
 public:
  // Port 0 picks a free port; Port() tells which. Throws std::system_error.
  static std::unique_ptr<TcpEndpoint> Listen(Uart16550Model& uart, const std::string& address = "127.0.0.1",
                                             std::uint16_t port = 0);
  static std::unique_ptr<TcpEndpoint> Connect(Uart16550Model& uart, const std::string& address,
                                              std::uint16_t port);
  ~TcpEndpoint();
  TcpEndpoint(const TcpEndpoint&) = delete;
  TcpEndpoint& operator=(const TcpEndpoint&) = delete;

  std::uint16_t Port() const { return port_; }
  bool Connected() const { return link_->Connected(); }

 private:
  TcpEndpoint(Uart16550Model& uart, const HostLink::Options& options, std::uint16_t port);
  std::uint16_t port_;
  std::unique_ptr<HostLink> link_;
};

}  // namespace machine::uart16550
