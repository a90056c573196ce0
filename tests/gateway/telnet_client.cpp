#include "tests/gateway/telnet_client.h"

#include <arpa/inet.h>
#include <libtelnet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace gateway::testing {
namespace {

constexpr uint8_t kComPort = 44;

const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {kComPort, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

}  // namespace

TelnetClient::~TelnetClient() { Close(); }

bool TelnetClient::Connect(uint16_t port, bool negotiate, int receiveBuffer) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because TCP settles window scaling in the handshake.
  if (fd >= 0 && receiveBuffer != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Must come before the thread starts, since ReadLoop hands telnet to telnet_recv.
  telnet = telnet_init(kOptions, &TelnetClient::OnEvent, 0, this);
  reader = std::thread([this] { ReadLoop(); });
  if (negotiate) {
    std::lock_guard<std::mutex> guard(sendLock);
    telnet_negotiate(telnet, TELNET_DO, TELNET_TELOPT_ECHO);
    telnet_negotiate(telnet, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet, TELNET_DO, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet, TELNET_DO, kComPort);
    telnet_negotiate(telnet, TELNET_WILL, kComPort);
  }
  return true;
}

void TelnetClient::Close() {
  // A paused reader waits on `changed`, not in recv, so shutdown alone would not wake it and the
  // join would hang.
  PauseReading(false);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (reader.joinable()) reader.join();
  if (telnet != nullptr) telnet_free(telnet);
  telnet = nullptr;
  // Closed only after the join, so the reader cannot call recv on a descriptor number the process
  // has reused.
  if (fd >= 0) close(fd);
  fd = -1;
}

void TelnetClient::ShutSending() {
  std::lock_guard<std::mutex> guard(sendLock);
  shutdown(fd, SHUT_WR);
}

void TelnetClient::Send(const uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken connection into
    // an error return instead of SIGPIPE.
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Runs under sendLock for what we send, on the reader for what we receive
// (libtelnet's answers to negotiation go out from the reader too).
void TelnetClient::OnEvent(telnet_t*, telnet_event_t* event, void* self) {
  auto* client = static_cast<TelnetClient*>(self);
  switch (event->type) {
    case TELNET_EV_SEND:
      client->Send(reinterpret_cast<const uint8_t*>(event->data.buffer), event->data.size);
      return;
    case TELNET_EV_DATA: {
      std::lock_guard<std::mutex> guard(client->lock);
      const auto* bytes = reinterpret_cast<const uint8_t*>(event->data.buffer);
      client->data.insert(client->data.end(), bytes, bytes + event->data.size);
      client->changed.notify_all();
      return;
    }
    case TELNET_EV_SUBNEGOTIATION: {
      if (event->sub.telopt != kComPort) return;
      std::lock_guard<std::mutex> guard(client->lock);
      const auto* bytes = reinterpret_cast<const uint8_t*>(event->sub.buffer);
      client->answers.emplace_back(bytes, bytes + event->sub.size);
      client->changed.notify_all();
      return;
    }
    case TELNET_EV_DO:
      if (event->neg.telopt == kComPort) {
        std::lock_guard<std::mutex> guard(client->lock);
        client->agreed = true;
        client->changed.notify_all();
      }
      return;
    default:
      return;
  }
}

void TelnetClient::ReadLoop() {
  char buffer[4096];
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [this] { return !paused; });
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    // Decoding can itself send answers to negotiation, so it needs the same lock as the senders.
    std::lock_guard<std::mutex> guard(sendLock);
    telnet_recv(telnet, buffer, static_cast<std::size_t>(n));
  }
  std::lock_guard<std::mutex> guard(lock);
  closed = true;
  changed.notify_all();
}

void TelnetClient::PauseReading(bool pause) {
  std::lock_guard<std::mutex> guard(lock);
  paused = pause;
  changed.notify_all();
}

void TelnetClient::SendData(const Bytes& bytes) {
  std::lock_guard<std::mutex> guard(sendLock);
  telnet_send(telnet, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void TelnetClient::Command(const Bytes& parameters) {
  std::lock_guard<std::mutex> guard(sendLock);
  telnet_subnegotiation(telnet, kComPort, reinterpret_cast<const char*>(parameters.data()), parameters.size());
}

std::optional<TelnetClient::Bytes> TelnetClient::Await(uint8_t serverCode, unsigned boundMs) {
  std::unique_lock<std::mutex> guard(lock);
  std::optional<Bytes> found;
  // The predicate also does the taking: it runs under `lock`, removes the oldest match and leaves
  // other answers queued. For code 101, {101, 0, 0, 37, 128} gives {0, 0, 37, 128}. The queue is
  // searched before `closed` is looked at, so an answer that came before the end is still found.
  changed.wait_for(guard, std::chrono::milliseconds(boundMs), [&] {
    for (auto it = answers.begin(); it != answers.end(); ++it) {
      if (!it->empty() && (*it)[0] == serverCode) {
        found = Bytes(it->begin() + 1, it->end());
        answers.erase(it);
        return true;
      }
    }
    return closed;
  });
  return found;
}

std::optional<TelnetClient::Bytes> TelnetClient::Ask(const Bytes& parameters, unsigned boundMs) {
  Command(parameters);
  // The server's code is the command's plus 100, so command 1 waits for 101. An empty command
  // throws here, after Command has run.
  return Await(static_cast<uint8_t>(parameters.at(0) + 100), boundMs);
}

TelnetClient::Bytes TelnetClient::AwaitData(std::size_t size, unsigned boundMs) {
  std::unique_lock<std::mutex> guard(lock);
  changed.wait_for(guard, std::chrono::milliseconds(boundMs), [&] { return data.size() >= size || closed; });
  Bytes taken;
  // Takes whatever has arrived, which can be more than `size`, or less after a timeout or close.
  taken.swap(data);
  return taken;
}

bool TelnetClient::AwaitClosed(unsigned boundMs) {
  std::unique_lock<std::mutex> guard(lock);
  return changed.wait_for(guard, std::chrono::milliseconds(boundMs), [&] { return closed; });
}

bool TelnetClient::Agreed() {
  std::lock_guard<std::mutex> guard(lock);
  return agreed;
}

}  // namespace gateway::testing
