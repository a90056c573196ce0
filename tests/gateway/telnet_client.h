// A small RFC 2217 client for the server tests: connects over TCP, agrees
// to BINARY and the com-port option as pyserial does, and collects what the
// server sends (data, com-port answers and notifications) on its own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct telnet_t;
union telnet_event_t;

namespace gateway::testing {

class TelnetClient {
 public:
  using Bytes = std::vector<uint8_t>;

  ~TelnetClient();

  // Connects to 127.0.0.1:port; `negotiate` sends pyserial's opening. A
  // receive buffer size other than 0 makes the socket's small, so that a
  // pause in reading soon holds the server back.
  bool Connect(uint16_t port, bool negotiate = true, int receiveBuffer = 0);
  // While paused the client reads nothing from its socket.
  void PauseReading(bool paused);
  // Shuts the connection down and joins the reader.
  void Close();
  // Shuts the sending side only; the client goes on reading.
  void ShutSending();

  void SendData(const Bytes& data);  // IAC doubled
  void Command(const Bytes& parameters);  // IAC SB 44 <parameters> IAC SE

  // Waits (bounded) for the first answer or notification with this server
  // code not taken yet, and takes it: its value.
  std::optional<Bytes> Await(uint8_t serverCode, unsigned boundMs = 10000);
  // Sends the command and waits for its answer's value.
  std::optional<Bytes> Ask(const Bytes& parameters, unsigned boundMs = 10000);
  // Waits until `size` data bytes have come (or the bound passed, or the
  // server closed) and takes what came.
  Bytes AwaitData(std::size_t size, unsigned boundMs = 10000);
  // Waits until the server closed the connection.
  bool AwaitClosed(unsigned boundMs = 10000);
  bool Agreed();  // the server answered DO 44

 private:
  static void OnEvent(telnet_t*, telnet_event_t* event, void* self);
  void ReadLoop();
  void Send(const uint8_t* data, std::size_t size);

  int fd = -1;
  telnet_t* telnet = nullptr;
  std::mutex sendLock;  // libtelnet's encoding side and the socket's writes
  std::thread reader;

  std::mutex lock;  // everything below
  std::condition_variable changed;
  Bytes data;
  std::deque<Bytes> answers;
  bool closed = false;
  bool agreed = false;
  bool paused = false;
};

}  // namespace gateway::testing
