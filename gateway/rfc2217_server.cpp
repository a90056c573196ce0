#include "gateway/rfc2217_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/break_reports.h"
#include "gateway/comm_api_port.h"
#include "gateway/open_port.h"
#include "gateway/port_writer.h"
#include "gateway/rfc2217_session.h"

namespace gateway {
namespace {

constexpr std::size_t kChunk = 4096;
constexpr int kSendBuffer = 16 * 1024;
// Client data read ahead of the port: room for what a client sends before
// a command that should overtake it (pyserial's purge after a write), yet
// little beside the socket's own buffers.
constexpr std::size_t kToPortBuffer = 8 * 1024;
// How long a client that has hung up may take to hand its last bytes to the
// port before a new client, already waiting, takes its place.
constexpr auto kLeavingClientGrace = std::chrono::seconds(2);
constexpr auto kSuspendedPoll = std::chrono::milliseconds(5);
constexpr auto kRetryAccept = std::chrono::milliseconds(100);
constexpr DWORD kWatchedEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_ERR | EV_BREAK;

bool SendAll(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Wakes the acceptor. Cannot fail short of a full counter, and the acceptor
// also looks round on its poll timeout.
void Signal(int eventFd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(eventFd, &one, sizeof one);
}

void Refuse(int fd, const std::string& reason) {
  const std::string line = reason + "\r\n";
  SendAll(fd, reinterpret_cast<const uint8_t*>(line.data()), line.size());
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

// The modem-state change bits for a move from `before` to `now` (both lines
// only), with the changes the port reported that the lines no longer show.
uint8_t ModemChanges(uint8_t before, uint8_t now, DWORD events) {
  const uint8_t moved = before ^ now;
  uint8_t changes = 0;
  if ((moved & modem::kDcd) || (events & EV_RLSD)) changes |= modem::kDeltaDcd;
  if ((moved & modem::kDsr) || (events & EV_DSR)) changes |= modem::kDeltaDsr;
  if ((moved & modem::kCts) || (events & EV_CTS)) changes |= modem::kDeltaCts;
  if (((before & modem::kRi) && !(now & modem::kRi)) || (events & EV_RING)) changes |= modem::kTrailingRi;
  return changes;
}

struct Counters {
  std::atomic<uint64_t> bytesToPort{0};
  std::atomic<uint64_t> bytesFromPort{0};
  std::atomic<uint64_t> clientsServed{0};
  std::atomic<bool> clientConnected{false};
};

// The port as the client's commands see it: a purge of the transmit side
// also drops the client data still on its way to the port.
class SessionPort : public CommApiPort {
 public:
  SessionPort(HANDLE handle, PortWriter& writer) : CommApiPort(handle), writer(writer) {}

  bool Purge(bool received, bool toSend) override {
    if (toSend) writer.Purge();
    return CommApiPort::Purge(received, toSend);
  }

 private:
  PortWriter& writer;
};

// One client: its socket, the port opened for it and the four threads that
// move data and events. Construction starts them; destruction ends the
// session (if still running) and joins them.
class ClientSession {
 public:
  ClientSession(int fd, std::unique_ptr<OpenPort> open, const std::string& portName, Counters& counters,
                int wakeFd)
      : fd(fd), open(std::move(open)), counters(counters), wakeFd(wakeFd),
        writer(
            kToPortBuffer, [this](const uint8_t* data, std::size_t size) { return WriteSlice(data, size); },
            [this] { PurgeComm(this->open->Handle(), PURGE_TXABORT | PURGE_TXCLEAR); }),
        port(this->open->Handle(), writer),
        session(
            port, [this](const uint8_t* data, std::size_t size) { return SendAll(this->fd, data, size); },
            [this](const uint8_t* data, std::size_t size) { writer.Put(data, size); },
            [this] { return lastLines = port.ModemLines(); }, "comport gateway " + portName) {
    SetCommMask(this->open->Handle(), kWatchedEvents);
    session.Begin();
    socketReader = std::thread([this] { ReadSocket(); });
    portReader = std::thread([this] { ReadPort(); });
    eventWatcher = std::thread([this] { WatchEvents(); });
  }

  ~ClientSession() {
    End();
    socketReader.join();
    portReader.join();
    eventWatcher.join();
    writer.Finish();  // its slices look at the socket
    close(fd);
  }

  // Shuts the connection and closes the port: every blocked call returns.
  void End() {
    std::call_once(ended, [this] {
      stopping = true;
      writer.Stop();
      shutdown(fd, SHUT_RDWR);
      open->Close();
    });
  }

  bool Finished() {
    std::lock_guard<std::mutex> lock(finishLock);
    return finished;
  }

  // Waits until the socket reader has ended, or the bound passed.
  bool AwaitFinished(std::chrono::steady_clock::duration bound) {
    std::unique_lock<std::mutex> lock(finishLock);
    return finishedChanged.wait_for(lock, bound, [this] { return finished; });
  }

  // True when the client has shut its side down (its last bytes may still be
  // in flight to the port).
  bool ClientHungUp() const {
    pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

 private:
  // One write call, bounded by the port's write timeout. The writer gives
  // the rest up when the port takes nothing and the client has gone.
  PortWriter::Slice WriteSlice(const uint8_t* data, std::size_t size) {
    DWORD written = 0;
    const BOOL done = WriteFile(open->Handle(), data, static_cast<DWORD>(size), &written, nullptr);
    counters.bytesToPort += written;
    return {written, !done || stopping || (written == 0 && ClientHungUp())};
  }

  // Reads no more than the writer has room for (Telnet decoding never
  // makes more data than it was given), so the data of one read never
  // waits for the port and the commands in it are carried out at once.
  void ReadSocket() {
    std::vector<uint8_t> buffer(kChunk);
    while (!stopping) {
      const std::size_t room = std::min(writer.AwaitRoom(), buffer.size());
      if (room == 0) break;
      const ssize_t n = recv(fd, buffer.data(), room, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) writer.AwaitDrained();  // the client's last bytes go to the port first
      if (n <= 0 || !session.FromClient(buffer.data(), static_cast<std::size_t>(n))) break;
    }
    End();
    {
      std::lock_guard<std::mutex> lock(finishLock);
      finished = true;
    }
    finishedChanged.notify_all();
    Signal(wakeFd);
  }

  // At most one buffer is held: while the client does not take it, the port
  // is not read, and the driver's flow control holds the far end back.
  void ReadPort() {
    std::vector<uint8_t> buffer(kChunk);
    auto awaitResume = [this] {
      while (session.Suspended() && !stopping) std::this_thread::sleep_for(kSuspendedPoll);
    };
    while (!stopping) {
      awaitResume();
      DWORD n = 0;
      if (!ReadFile(open->Handle(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) break;
      if (n == 0) continue;
      awaitResume();  // the suspend may have come while the read waited
      if (stopping || !session.FromPort(buffer.data(), n)) break;
      counters.bytesFromPort += n;
    }
  }

  void WatchEvents() {
    while (!stopping) {
      DWORD events = 0;
      if (!WaitCommEvent(open->Handle(), &events, nullptr)) break;
      if (events & (EV_CTS | EV_DSR | EV_RLSD | EV_RING)) {
        const uint8_t before = lastLines;
        const uint8_t now = port.ModemLines();
        lastLines = now;
        session.NotifyModemState(now | ModemChanges(before, now, events));
      }
      if (events & (EV_ERR | EV_BREAK)) {
        const uint8_t state = breaks.LineState(port.TakeLineErrors(), (events & EV_BREAK) != 0);
        if (state != 0) session.NotifyLineState(state);
      }
    }
  }

  const int fd;
  std::unique_ptr<OpenPort> open;
  Counters& counters;
  const int wakeFd;
  std::atomic<bool> stopping{false};
  PortWriter writer;
  SessionPort port;
  BreakReports breaks;  // the event watcher's alone
  std::atomic<uint8_t> lastLines{0};  // the lines last reported to the client
  Rfc2217Session session;
  std::once_flag ended;
  std::mutex finishLock;
  std::condition_variable finishedChanged;
  bool finished = false;  // guarded by finishLock
  std::thread socketReader, portReader, eventWatcher;
};

}  // namespace

class Rfc2217Server::Impl {
 public:
  Impl(std::string portName, int listenFd, int wakeFd, uint16_t port)
      : portName(std::move(portName)), listenFd(listenFd), wakeFd(wakeFd), boundPort(port) {
    acceptor = std::thread([this] { AcceptLoop(); });
  }

  ~Impl() {
    stopping = true;
    Signal(wakeFd);
    acceptor.join();
    close(listenFd);
    close(wakeFd);
  }

  uint16_t Port() const { return boundPort; }

  ServerStats Stats() const {
    ServerStats stats;
    stats.bytesToPort = counters.bytesToPort;
    stats.bytesFromPort = counters.bytesFromPort;
    stats.clientConnected = counters.clientConnected;
    stats.clientsServed = counters.clientsServed;
    return stats;
  }

 private:
  void EndClient() {
    client.reset();
    counters.clientConnected = false;
  }

  void AcceptLoop() {
    while (!stopping) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = read(wakeFd, &count, sizeof count);
      }
      if (client && client->Finished()) EndClient();
      if (stopping) break;
      if (fds[0].revents & POLLIN) Accept();
    }
    EndClient();
  }

  void Accept() {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors, say: the connection stays queued; try again soon
      // rather than spin on a listener that keeps reporting it.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(kRetryAccept);
      return;
    }
    // A client that closed and reconnected at once: its old connection has
    // hung up; let it finish, then serve the new one.
    if (client && client->ClientHungUp()) {
      client->AwaitFinished(kLeavingClientGrace);
      EndClient();
    }
    if (client) {
      Refuse(fd, portName + " is already served to another client");
      return;
    }
    std::string error;
    std::unique_ptr<OpenPort> open = OpenPort::Open(portName, &error);
    if (!open) {
      Refuse(fd, error);
      return;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The kernel would otherwise grow the send buffer to megabytes: minutes
    // of a serial line's data kept for a client that does not read, before
    // the port's flow control could hold the far end back.
    const int sendBuffer = kSendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    ++counters.clientsServed;
    counters.clientConnected = true;
    client = std::make_unique<ClientSession>(fd, std::move(open), portName, counters, wakeFd);
  }

  const std::string portName;
  const int listenFd;
  const int wakeFd;
  const uint16_t boundPort;
  std::atomic<bool> stopping{false};
  Counters counters;
  std::unique_ptr<ClientSession> client;  // the acceptor's alone
  std::thread acceptor;
};

Rfc2217Server::Rfc2217Server(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
Rfc2217Server::~Rfc2217Server() = default;

std::unique_ptr<Rfc2217Server> Rfc2217Server::Start(const std::string& portName, const std::string& address,
                                                    uint16_t port, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return nullptr;
  };
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return fail("not a numeric IP address: " + address);
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(found);
    return fail(std::string("cannot make a socket: ") + std::strerror(errno));
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool bound = bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 8) == 0;
  const int bindErrno = errno;
  freeaddrinfo(found);
  if (!bound) {
    close(fd);
    return fail("cannot listen on " + address + ":" + service + " for " + portName + ": " + std::strerror(bindErrno));
  }
  sockaddr_storage local = {};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  const uint16_t boundPort = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                               : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    close(fd);
    return fail(std::string("cannot make an event descriptor: ") + std::strerror(errno));
  }
  std::string name = portName;
  if (!name.empty() && name.back() == ':') name.pop_back();
  return std::unique_ptr<Rfc2217Server>(new Rfc2217Server(std::make_unique<Impl>(name, fd, wakeFd, boundPort)));
}

uint16_t Rfc2217Server::Port() const { return impl->Port(); }
ServerStats Rfc2217Server::Stats() const { return impl->Stats(); }

}  // namespace gateway
