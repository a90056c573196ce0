// The UART's line as a TCP connection carrying raw bytes. Listen accepts one
// connection at a time (the next after the far end closes; one that comes
// while another is there is closed at once); Connect dials out once; Dial
// keeps dialling, with a back-off, until the far device answers and again
// each time it leaves. The modem inputs are CTS, DSR and DCD on while
// connected.
#pragma once

#include <cstdint>
#include <functional>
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
  // Lines of `log` name the line by `lineName` ("COM1"); called on the
  // link's own thread. Throw only for a bad address or no socket at all.
  using Log = std::function<void(const std::string& line)>;
  static std::unique_ptr<TcpEndpoint> Listen(Uart16550Model& uart, const std::string& address,
                                             std::uint16_t port, const std::string& lineName, Log log);
  static std::unique_ptr<TcpEndpoint> Dial(Uart16550Model& uart, const std::string& address, std::uint16_t port,
                                           const std::string& lineName, Log log);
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
