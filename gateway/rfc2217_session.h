// The Telnet side of one client's session, without a socket: libtelnet
// decodes what the client sent (options, data with IAC doubling, com-port
// subnegotiations for ComPortControl) and encodes what goes back. Raw
// client bytes of any content can be fed in: this is the server's whole
// input surface.
//
// Threads: FromClient is called by one thread (the server's loop);
// FromPort and the notifications by the same or by others. Output to the client is
// serialised (each unit, a data run or a whole subnegotiation, goes out in
// one piece and in order). Data for the port is handed to the port sink
// outside every lock of the session, in the order it came, so a port
// write that blocks holds back only the client's own input (and the
// commands after it: the server's sink only buffers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/com_port.h"
#include "gateway/com_port_control.h"

struct telnet_t;
union telnet_event_t;

namespace gateway {

class Rfc2217Session {
 public:
  // Writes all of the bytes to the client (may block; returns false when
  // the connection is gone).
  using ClientSink = std::function<bool(const uint8_t* data, std::size_t size)>;
  // Takes client data for the port (may block).
  using PortSink = std::function<void(const uint8_t* data, std::size_t size)>;
  // The session's first modem-state report, asked for once the client
  // agreed to the com-port option.
  using ModemSource = std::function<uint8_t()>;

  Rfc2217Session(ComPort& port, ClientSink toClient, PortSink toPort, ModemSource modemLines,
                 std::string signature);
  ~Rfc2217Session();
  Rfc2217Session(const Rfc2217Session&) = delete;
  Rfc2217Session& operator=(const Rfc2217Session&) = delete;

  // Sends the server's option offers (BINARY, SGA); the com-port option is
  // the client's to ask for.
  void Begin();
  // Raw bytes from the client. False once the stream is unusable (a fatal
  // Telnet error): the caller ends the session.
  bool FromClient(const uint8_t* data, std::size_t size);
  // Port data for the client, IAC doubled. False when the client is gone.
  bool FromPort(const uint8_t* data, std::size_t size);
  void NotifyModemState(uint8_t modemState);
  void NotifyLineState(uint8_t lineState);

  // Told each setting the port refused (one line), outside the session's
  // locks, on the thread that feeds FromClient. Set before Begin.
  void SetRefusalSink(std::function<void(const std::string& what)> sink) { refusalSink = std::move(sink); }

  // True once the client agreed to the com-port option.
  bool ComPortAgreed() const;
  bool Suspended() const;

 private:
  struct Received;
  static void OnEvent(telnet_t* telnet, telnet_event_t* event, void* self);
  void HandleEvent(telnet_event_t* event);
  // Encodes under the locks and writes the result to the client in one piece.
  bool Send(const std::function<void()>& encode);

  ClientSink toClient;
  PortSink toPort;
  ModemSource modemLines;
  std::function<void(const std::string&)> refusalSink;

  // Lock order: clientLock, then telnetLock.
  mutable std::mutex clientLock;  // one writer to the client at a time
  mutable std::mutex telnetLock;  // libtelnet's state and everything below
  telnet_t* telnet = nullptr;
  std::unique_ptr<ComPortControl> control;
  std::vector<uint8_t> encoded;          // libtelnet's output of the call in progress
  std::vector<Received>* received = nullptr;  // FromClient's decoded events
  bool agreed = false;
  bool fatal = false;
  bool inOversized = false;  // inside a subnegotiation libtelnet dropped
};

}  // namespace gateway
