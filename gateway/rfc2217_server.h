// An RFC 2217 (Telnet com-port control) server for one port's application
// side. It listens on a TCP address and serves one client at a time: the
// client's session opens the port with read and write rights (DTR and RTS
// raised, as a serial device does for the program that opens it), moves
// data both ways (IAC doubled) and carries out the com-port commands
// through the application API, answering each with the value in force.
// Port data reaches the client as soon as the driver has it; a client that
// does not read stops the port being read (a small socket buffer), so the
// driver's flow control holds the far end back. Client data waits for the
// port in a small buffer of its own, so the client's commands are carried
// out at once, a purge drops what was not sent, and a port held by flow
// control holds the client back through TCP. When the client leaves,
// or its connection breaks, the port is closed (the next open brings back
// its defaults) and the next client is served at once. A connection made
// while a client is served gets a one-line refusal and is closed; the
// served client is not disturbed.
//
// Uses the application API of the device manager made current with
// devmgr::SetCurrentDeviceManager; that manager must outlive the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gateway/server_stats.h"

namespace gateway {

class Rfc2217Server {
 public:
  // Listens on address:port (an IPv4 or IPv6 literal such as "127.0.0.1";
  // port 0 picks a free one) and serves the application side of `portName`
  // ("COM1", with or without the colon). Null with *error (one line) when
  // the address is unusable or cannot be listened on. The port is not opened
  // until a client comes: a port some other program holds open is reported
  // to that client (its refusal line), not here.
  static std::unique_ptr<Rfc2217Server> Start(const std::string& portName, const std::string& address,
                                              uint16_t port, std::string* error);
  // Closes the client and its port, stops listening and joins every thread.
  ~Rfc2217Server();
  Rfc2217Server(const Rfc2217Server&) = delete;
  Rfc2217Server& operator=(const Rfc2217Server&) = delete;

  uint16_t Port() const;  // the bound TCP port
  ServerStats Stats() const;

  class Impl;

 private:
  explicit Rfc2217Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace gateway
