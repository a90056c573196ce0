// An RFC 2217 (Telnet com-port control) server for one port's application
// side, or with `raw` a plain TCP server of the port's bytes as they are
// (no Telnet: the client cannot change the line setting). It listens on a TCP address and serves one client at a time: the
// client's session opens the port with read and write rights (DTR and RTS
// raised, as a serial device does for the program that opens it), moves
// data both ways (IAC doubled) and carries out the com-port commands
// through the application API, answering each with the value in force.
// Port data reaches the client as soon as the driver has it; a client that
// does not read stops the port being read (a small socket buffer), so the
// driver's flow control holds the far end back. Client data waits for the
// port in a small buffer of its own, so the client's commands are carried
// out at once, a purge drops what was not sent, and a port held by flow
// control holds the client back through TCP.
//
// Each session starts alike: the port's settings as the first session
// found them (its defaults), then the start settings when given, DTR and
// RTS raised, nothing left of what the port received while closed. When
// the client leaves, or its connection breaks, or it stays idle past the
// idle timeout, DTR and RTS drop (as closing a tty with HUPCL does), the
// port is closed and the next client is served at once. A connection made
// while a client is served gets a one-line refusal and is closed; the
// served client is not disturbed. An RFC 2217 client's refusal comes after
// the Telnet opening it expects, as data (where pyserial's read and
// miniterm show it), a raw client's at once.
//
// Line errors are taken from the port as soon as a read or an event shows
// them; a ring overflow (bytes the driver dropped) goes to the client as
// the overrun it is, and to the log.
//
// Every server of the process serves its sockets on one shared event loop
// (event_loop.h), with no thread per session; a session's port side (read,
// events, write) runs on platform threads, fibers of the machine in the
// fiber mode, so two ports served to two clients add one host thread.
//
// Uses the application API of the device manager made current with
// devmgr::SetCurrentDeviceManager; that manager must outlive the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gateway/line_settings.h"
#include "gateway/server_stats.h"
#include "gateway/session_log.h"

namespace gateway {

struct ServerOptions {
  bool raw = false;                          // bytes as they are, no Telnet
  std::optional<StartSettings> settings;     // what each session starts with; none: the port's defaults
  std::chrono::milliseconds idleTimeout{0};  // a session in which nothing moves this long is closed; 0: never
  LogSink log;                               // connects, refusals, disconnects, refused settings, lost data
};

class Rfc2217Server {
 public:
  // Listens on address:port (an IPv4 or IPv6 literal such as "127.0.0.1";
  // port 0 picks a free one) and serves the application side of `portName`
  // ("COM1", with or without the colon). Null with *error (one line) when
  // the address is unusable or cannot be listened on. The port is not opened
  // until a client comes: a port some other program holds open is reported
  // to that client (its refusal line), not here.
  static std::unique_ptr<Rfc2217Server> Start(const std::string& portName, const std::string& address,
                                              uint16_t port, std::string* error, ServerOptions options = {});
  // Closes the client and its port, stops listening and joins the session's
  // threads. Not from a handler of the loop.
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
