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
  // Each returns null with a one-line *error naming the address and port
  // (and the call that failed) when the endpoint cannot be had.
  // Port 0 picks a free port; Port() tells which.
  static std::unique_ptr<TcpEndpoint> Listen(Uart16550Model& uart, const std::string& address, std::uint16_t port,
                                             std::string* error);
  static std::unique_ptr<TcpEndpoint> Connect(Uart16550Model& uart, const std::string& address,
                                              std::uint16_t port, std::string* error);
  // Lines of `log` name the line by `lineName` ("COM1"); called on the
  // link's own thread. Dial fails only for a bad address or when the link
  // cannot start: a far device that is not there yet is dialled again.
  using Log = std::function<void(const std::string& line)>;
  static std::unique_ptr<TcpEndpoint> Listen(Uart16550Model& uart, const std::string& address,
                                             std::uint16_t port, const std::string& lineName, Log log,
                                             std::string* error);
  static std::unique_ptr<TcpEndpoint> Dial(Uart16550Model& uart, const std::string& address, std::uint16_t port,
                                           const std::string& lineName, Log log, std::string* error);
  ~TcpEndpoint();
  TcpEndpoint(const TcpEndpoint&) = delete;
  TcpEndpoint& operator=(const TcpEndpoint&) = delete;

  std::uint16_t Port() const { return port_; }
  bool Connected() const { return link_->Connected(); }

 private:
  TcpEndpoint(std::uint16_t port, std::unique_ptr<HostLink> link);
  // Null with *error (prefixed with `where`), the descriptors in `options`
  // closed, when the link cannot start.
  static std::unique_ptr<TcpEndpoint> Open(Uart16550Model& uart, const HostLink::Options& options,
                                           std::uint16_t port, const std::string& where, std::string* error);
  std::uint16_t port_;
  std::unique_ptr<HostLink> link_;
};

}  // namespace machine::uart16550
