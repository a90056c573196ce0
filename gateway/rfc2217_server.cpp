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
#include <list>
#include <memory>
#include <optional>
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
// A refused RFC 2217 client: how long its Telnet opening may take before
// the refusal goes out anyway, how long the server lingers after it, and
// how many such refusals run at once (more are refused bluntly).
constexpr auto kRefusalOpening = std::chrono::seconds(2);
constexpr auto kRefusalLinger = std::chrono::milliseconds(500);
constexpr std::size_t kMostRefusals = 4;
// Lost data is logged at most this often per session (the rest is summed up).
constexpr auto kLossLogPeriod = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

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

// "127.0.0.1:40312" or "[::1]:40312".
std::string PeerAddress(int fd) {
  sockaddr_storage peer = {};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "an unknown address";
  char host[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6) {
    const auto* six = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &six->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(six->sin6_port));
  }
  const auto* four = reinterpret_cast<const sockaddr_in*>(&peer);
  inet_ntop(AF_INET, &four->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(four->sin_port));
}

struct Counters {
  std::atomic<uint64_t> bytesToPort{0};
  std::atomic<uint64_t> bytesFromPort{0};
  std::atomic<uint64_t> clientsServed{0};
  std::atomic<uint64_t> clientsRefused{0};
  std::atomic<bool> clientConnected{false};
  std::atomic<uint64_t> overruns{0}, ringOverflows{0}, parityErrors{0}, framingErrors{0}, breaks{0};
  std::mutex clientLock;
  std::string client;                          // guarded by clientLock
  std::chrono::system_clock::time_point since;  // guarded by clientLock
};

// The port of a refused RFC 2217 client: it takes every setting and touches
// no device, so that the client's opening completes and it reads the
// refusal. Its purge of the transmit side is the last step of pyserial's
// opening.
class RefusalPort : public ComPort {
 public:
  LineFormat Format() override { return format; }
  bool SetFormat(const LineFormat& wanted) override {
    format = wanted;
    return true;
  }
  FlowControl OutboundFlow() override { return flow; }
  FlowControl InboundFlow() override { return flow; }
  bool SetOutboundFlow(FlowControl wanted) override {
    flow = wanted;
    return true;
  }
  bool SetInboundFlow(FlowControl wanted) override {
    flow = wanted;
    return true;
  }
  bool DsrFlow() override { return false; }
  bool SetDsrFlow(bool on) override { return !on; }
  bool DtrFlow() override { return false; }
  bool SetDtrFlow(bool on) override { return !on; }
  bool Break() override { return breakOn; }
  bool SetBreak(bool on) override {
    breakOn = on;
    return true;
  }
  bool Dtr() override { return dtr; }
  bool SetDtr(bool on) override {
    dtr = on;
    return true;
  }
  bool Rts() override { return rts; }
  bool SetRts(bool on) override {
    rts = on;
    return true;
  }
  bool Purge(bool, bool toSend) override {
    if (toSend) opened = true;
    return true;
  }

  bool opened = false;

 private:
  LineFormat format;
  FlowControl flow = FlowControl::None;
  bool breakOn = false, dtr = true, rts = true;
};

// Speaks just enough Telnet for the client's opening, then sends `reason`
// as data and closes. Bounded: at most kRefusalOpening + kRefusalLinger.
void RefuseTelnet(int fd, const std::string& portName, const std::string& reason, const std::atomic<bool>& stopping) {
  RefusalPort port;
  Rfc2217Session session(
      port, [fd](const uint8_t* data, std::size_t size) { return SendAll(fd, data, size); },
      [](const uint8_t*, std::size_t) {}, [] { return uint8_t{0}; }, "comport gateway " + portName);
  session.Begin();
  const auto opening = Clock::now() + kRefusalOpening;
  Clock::time_point closeAt = Clock::time_point::max();
  const std::string line = reason + "\r\n";
  const auto tell = [&] { session.FromPort(reinterpret_cast<const uint8_t*>(line.data()), line.size()); };
  std::vector<uint8_t> buffer(kChunk);
  for (;;) {
    const auto now = Clock::now();
    if (closeAt == Clock::time_point::max() && (port.opened || now >= opening)) {
      tell();
      closeAt = now + kRefusalLinger;
    }
    if (now >= closeAt || stopping) break;
    const auto until = closeAt != Clock::time_point::max() ? closeAt : opening;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    pollfd p = {fd, POLLIN, 0};
    // Short waits: a server being stopped does not wait for the refusal.
    const int ready = poll(&p, 1, static_cast<int>(std::clamp<long long>(wait, 1, 100)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0 && closeAt == Clock::time_point::max()) {
      // The client shut its sending side: no opening will come, but it may
      // still read.
      tell();
      break;
    }
    if (n <= 0 || !session.FromClient(buffer.data(), static_cast<std::size_t>(n))) break;
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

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
  ClientSession(int fd, std::unique_ptr<OpenPort> open, const std::string& portName, std::string peer,
                Counters& counters, int wakeFd, const ServerOptions& options, const DCB& defaults)
      : fd(fd), open(std::move(open)), portName(portName), peer(std::move(peer)), counters(counters),
        wakeFd(wakeFd), options(options), defaults(defaults),
        writer(
            kToPortBuffer, [this](const uint8_t* data, std::size_t size) { return WriteSlice(data, size); },
            [this] { PurgeComm(this->open->Handle(), PURGE_TXABORT | PURGE_TXCLEAR); }),
        port(this->open->Handle(), writer) {
    if (!options.raw) {
      telnet = std::make_unique<Rfc2217Session>(
          port, [this](const uint8_t* data, std::size_t size) { return SendAll(this->fd, data, size); },
          [this](const uint8_t* data, std::size_t size) { writer.Put(data, size); },
          [this] { return lastLines = port.ModemLines(); }, "comport gateway " + portName);
      telnet->SetRefusalSink([this](const std::string& what) {
        Log(LogLevel::Warning, "client " + this->peer + " " + what);
      });
    }
    Touch();
    SetCommMask(this->open->Handle(), kWatchedEvents);
    if (telnet) telnet->Begin();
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
    LogLosses(true);
  }

  // Shuts the connection, hangs the line up and closes the port: every
  // blocked call returns.
  void End() {
    std::call_once(ended, [this] {
      stopping = true;
      writer.Stop();
      shutdown(fd, SHUT_RDWR);
      TakeErrors(false);  // what came last still counts
      HangUp();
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

  const std::string& Peer() const { return peer; }
  // Why the session ended, for the log ("left", "idle for 30 s").
  std::string EndReason() {
    std::lock_guard<std::mutex> lock(finishLock);
    return endReason;
  }

 private:
  void Log(LogLevel level, const std::string& line) const { LogTo(options.log, level, portName + ": " + line); }

  void Touch() { lastActivity = Clock::now().time_since_epoch().count(); }

  // The port back to its defaults, then DTR and RTS down, as a tty closed
  // with HUPCL: the far end sees the hang-up, and the port looks the same
  // closed as never opened. The next open raises them by the defaults'
  // control modes.
  void HangUp() {
    DCB dcb = defaults;
    SetCommState(open->Handle(), &dcb);
    EscapeCommFunction(open->Handle(), CLRDTR);
    EscapeCommFunction(open->Handle(), CLRRTS);
  }

  // One write call, bounded by the port's write timeout. The writer gives
  // the rest up when the port takes nothing and the client has gone.
  PortWriter::Slice WriteSlice(const uint8_t* data, std::size_t size) {
    DWORD written = 0;
    const BOOL done = WriteFile(open->Handle(), data, static_cast<DWORD>(size), &written, nullptr);
    counters.bytesToPort += written;
    return {written, !done || stopping || (written == 0 && ClientHungUp())};
  }

  // Waits for the client to send; false when the idle timeout passed first
  // (nothing moved either way).
  bool AwaitClient() {
    if (options.idleTimeout.count() <= 0) return true;
    while (!stopping) {
      const auto last = Clock::time_point(Clock::duration(lastActivity.load()));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last + options.idleTimeout - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p = {fd, POLLIN | POLLRDHUP, 0};
      const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
      if (ready != 0) return true;
    }
    return true;
  }

  // Reads no more than the writer has room for (Telnet decoding never
  // makes more data than it was given), so the data of one read never
  // waits for the port and the commands in it are carried out at once.
  void ReadSocket() {
    std::vector<uint8_t> buffer(kChunk);
    std::string reason = "left";
    while (!stopping) {
      const std::size_t room = std::min(writer.AwaitRoom(), buffer.size());
      if (room == 0) break;
      if (!AwaitClient()) {
        const long long ms = options.idleTimeout.count();
        reason = "closed: nothing moved for " +
                 (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
                 " (the idle timeout)";
        break;
      }
      const ssize_t n = recv(fd, buffer.data(), room, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) writer.AwaitDrained();  // the client's last bytes go to the port first
      if (n < 0 && !stopping) reason = std::string("lost: ") + std::strerror(errno);
      if (n <= 0) break;
      Touch();
      if (telnet) {
        if (!telnet->FromClient(buffer.data(), static_cast<std::size_t>(n))) {
          reason = "closed: its Telnet stream broke";
          break;
        }
      } else {
        writer.Put(buffer.data(), static_cast<std::size_t>(n));
      }
    }
    End();
    {
      std::lock_guard<std::mutex> lock(finishLock);
      finished = true;
      if (endReason.empty()) endReason = reason;
    }
    finishedChanged.notify_all();
    Signal(wakeFd);
  }

  bool Suspended() const { return telnet && telnet->Suspended(); }

  // At most one buffer is held: while the client does not take it, the port
  // is not read, and the driver's flow control holds the far end back.
  void ReadPort() {
    std::vector<uint8_t> buffer(kChunk);
    auto awaitResume = [this] {
      while (Suspended() && !stopping) std::this_thread::sleep_for(kSuspendedPoll);
    };
    while (!stopping) {
      awaitResume();
      DWORD n = 0;
      if (!ReadFile(open->Handle(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) break;
      // A ring overflow raises no event: each read looks, so that the client
      // hears of it when it happens.
      TakeErrors(false);
      if (n == 0) continue;
      awaitResume();  // the suspend may have come while the read waited
      if (stopping) break;
      const bool sent = telnet ? telnet->FromPort(buffer.data(), n) : SendAll(fd, buffer.data(), n);
      if (!sent) break;
      counters.bytesFromPort += n;
      Touch();
    }
  }

  void WatchEvents() {
    while (!stopping) {
      DWORD events = 0;
      if (!WaitCommEvent(open->Handle(), &events, nullptr)) break;
      if (telnet && (events & (EV_CTS | EV_DSR | EV_RLSD | EV_RING))) {
        const uint8_t before = lastLines;
        const uint8_t now = port.ModemLines();
        lastLines = now;
        telnet->NotifyModemState(now | ModemChanges(before, now, events));
      }
      if (events & (EV_ERR | EV_BREAK)) TakeErrors((events & EV_BREAK) != 0);
    }
  }

  // Takes the port's errors, counts them by kind and tells the client (its
  // line-state mask decides) and, for lost data, the log.
  void TakeErrors(bool breakEvent) {
    uint8_t state = 0;
    {
      std::lock_guard<std::mutex> hold(errorsLock);
      const DWORD errors = port.TakeErrors();
      state = breaks.LineState(CommApiPort::LineStateOf(errors), breakEvent);
      if (errors & CE_OVERRUN) {
        ++counters.overruns;
        ++unloggedOverruns;
      }
      if (errors & CE_RXOVER) {
        ++counters.ringOverflows;
        ++unloggedOverflows;
      }
      if (errors & CE_RXPARITY) ++counters.parityErrors;
      if (errors & CE_FRAME) ++counters.framingErrors;
      if (state & line::kBreak) ++counters.breaks;
    }
    if (state & (line::kParity | line::kFraming)) {
      Log(LogLevel::Debug, std::string("line error received:") + (state & line::kParity ? " parity" : "") +
                               (state & line::kFraming ? " framing" : ""));
    }
    if (state & line::kBreak) Log(LogLevel::Debug, "break received");
    LogLosses(false);
    if (state != 0 && telnet && !stopping) telnet->NotifyLineState(state);
  }

  // Lost data, at most once a period (and what is left at the end).
  void LogLosses(bool final) {
    uint64_t overruns = 0, overflows = 0;
    {
      std::lock_guard<std::mutex> hold(errorsLock);
      if (unloggedOverruns + unloggedOverflows == 0) return;
      const auto now = Clock::now();
      if (!final && now < lastLossLog + kLossLogPeriod) return;
      lastLossLog = now;
      overruns = unloggedOverruns;
      overflows = unloggedOverflows;
      unloggedOverruns = unloggedOverflows = 0;
    }
    // The port reports a loss once however much was lost until it is
    // asked: these are reports, not bytes (the stats compare what the chip
    // received with what reached the client).
    std::string text = "data lost:";
    if (overflows != 0) {
      text += " the receive ring overflowed and the driver dropped what came (" + std::to_string(overflows) +
              (overflows == 1 ? " report" : " reports") +
              "; the client reads slower than the line brings data, and no flow control holds the far end back)";
    }
    if (overruns != 0) {
      text += std::string(overflows != 0 ? ";" : "") + " the chip's receive FIFO overran (" +
              std::to_string(overruns) + (overruns == 1 ? " report" : " reports") + ")";
    }
    Log(LogLevel::Warning, text);
  }

  const int fd;
  std::unique_ptr<OpenPort> open;
  const std::string portName;
  const std::string peer;
  Counters& counters;
  const int wakeFd;
  const ServerOptions& options;
  const DCB defaults;
  std::atomic<bool> stopping{false};
  std::atomic<Clock::rep> lastActivity{0};
  PortWriter writer;
  SessionPort port;
  std::mutex errorsLock;  // taking the errors and what is counted of them
  BreakReports breaks;    // guarded by errorsLock
  uint64_t unloggedOverruns = 0, unloggedOverflows = 0;  // guarded by errorsLock
  Clock::time_point lastLossLog{};                       // guarded by errorsLock
  std::atomic<uint8_t> lastLines{0};  // the lines last reported to the client
  std::unique_ptr<Rfc2217Session> telnet;  // null for a raw client
  std::once_flag ended;
  std::mutex finishLock;
  std::condition_variable finishedChanged;
  bool finished = false;  // guarded by finishLock
  std::string endReason;  // guarded by finishLock
  std::thread socketReader, portReader, eventWatcher;
};

}  // namespace

class Rfc2217Server::Impl {
 public:
  Impl(std::string portName, int listenFd, int wakeFd, uint16_t port, ServerOptions options)
      : portName(std::move(portName)), listenFd(listenFd), wakeFd(wakeFd), boundPort(port),
        options(std::move(options)) {
    acceptor = std::thread([this] { AcceptLoop(); });
  }

  ~Impl() {
    stopping = true;
    Signal(wakeFd);
    acceptor.join();
    for (Refusal& refusal : refusals) refusal.thread.join();
    close(listenFd);
    close(wakeFd);
  }

  uint16_t Port() const { return boundPort; }

  ServerStats Stats() {
    ServerStats stats;
    stats.bytesToPort = counters.bytesToPort;
    stats.bytesFromPort = counters.bytesFromPort;
    stats.clientConnected = counters.clientConnected;
    stats.clientsServed = counters.clientsServed;
    stats.clientsRefused = counters.clientsRefused;
    stats.errors.overruns = counters.overruns;
    stats.errors.ringOverflows = counters.ringOverflows;
    stats.errors.parityErrors = counters.parityErrors;
    stats.errors.framingErrors = counters.framingErrors;
    stats.errors.breaks = counters.breaks;
    std::lock_guard<std::mutex> hold(counters.clientLock);
    if (stats.clientConnected) {
      stats.client = counters.client;
      stats.clientSince = counters.since;
    }
    return stats;
  }

 private:
  void Log(LogLevel level, const std::string& line) const { LogTo(options.log, level, portName + ": " + line); }
  const char* Kind() const { return options.raw ? "raw TCP" : "RFC 2217"; }

  void EndClient() {
    if (!client) return;
    const std::string peer = client->Peer();
    const std::string reason = client->EndReason();
    client.reset();
    counters.clientConnected = false;
    Log(LogLevel::Info, "client " + peer + " " + (reason.empty() ? std::string("disconnected") : reason) +
                            "; DTR and RTS dropped");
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

  // Refused connections are answered on threads of their own (a Telnet
  // refusal takes the client's opening), a few at a time.
  void Refuse(int fd, const std::string& peer, const std::string& reason) {
    ++counters.clientsRefused;
    Log(LogLevel::Warning, "refused " + std::string(Kind()) + " client " + peer + ": " + reason);
    ReapRefusals();
    if (options.raw || refusals.size() >= kMostRefusals) {
      gateway::Refuse(fd, reason);
      return;
    }
    auto over = std::make_shared<std::atomic<bool>>(false);
    refusals.push_back({std::thread([this, fd, reason, over] {
                          RefuseTelnet(fd, portName, reason, stopping);
                          *over = true;
                        }),
                        over});
  }

  // Joins the refusal threads that have ended.
  void ReapRefusals() {
    for (auto it = refusals.begin(); it != refusals.end();) {
      if (*it->over) {
        it->thread.join();
        it = refusals.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The port's settings for a new session: its defaults (as the first
  // session found them), the start settings, nothing stale.
  bool Prepare(HANDLE handle, const std::string& peer) {
    if (!defaults) {
      DCB dcb = {};
      dcb.DCBlength = sizeof dcb;
      if (GetCommState(handle, &dcb)) defaults = dcb;
    }
    if (defaults) {
      DCB dcb = *defaults;
      SetCommState(handle, &dcb);
    }
    if (options.settings) {
      CommApiPort port(handle);
      std::string refused;
      if (!ApplyStartSettings(port, *options.settings, &refused)) {
        Log(LogLevel::Warning, "client " + peer + ": the port refused the start setting " + refused +
                                   "; it keeps " + std::to_string(port.Format().baudRate) + "," +
                                   FramingText(port.Format()));
      }
    }
    PurgeComm(handle, PURGE_RXCLEAR);
    DWORD errors = 0;
    ClearCommError(handle, &errors, nullptr);
    return defaults.has_value();
  }

  void Accept() {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors, say: the connection stays queued; try again soon
      // rather than spin on a listener that keeps reporting it.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(kRetryAccept);
      return;
    }
    const std::string peer = PeerAddress(fd);
    // A client that closed and reconnected at once: its old connection has
    // hung up; let it finish, then serve the new one.
    if (client && client->ClientHungUp()) {
      client->AwaitFinished(kLeavingClientGrace);
      EndClient();
    }
    if (client) {
      Refuse(fd, peer, portName + " is already served to another client");
      return;
    }
    std::string error;
    std::unique_ptr<OpenPort> open = OpenPort::Open(portName, &error);
    if (!open) {
      Refuse(fd, peer, error);
      return;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The kernel would otherwise grow the send buffer to megabytes: minutes
    // of a serial line's data kept for a client that does not read, before
    // the port's flow control could hold the far end back.
    const int sendBuffer = kSendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    Prepare(open->Handle(), peer);
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    const DCB sessionDefaults = defaults.value_or(dcb);
    ++counters.clientsServed;
    {
      std::lock_guard<std::mutex> hold(counters.clientLock);
      counters.client = peer;
      counters.since = std::chrono::system_clock::now();
    }
    counters.clientConnected = true;
    CommApiPort settings(open->Handle());
    const LineFormat format = settings.Format();
    Log(LogLevel::Info, "client " + peer + " connected (" + Kind() + "), line " + std::to_string(format.baudRate) +
                            "," + FramingText(format));
    client = std::make_unique<ClientSession>(fd, std::move(open), portName, peer, counters, wakeFd, options,
                                             sessionDefaults);
  }

  const std::string portName;
  const int listenFd;
  const int wakeFd;
  const uint16_t boundPort;
  const ServerOptions options;
  std::atomic<bool> stopping{false};
  Counters counters;
  std::optional<DCB> defaults;            // the acceptor's alone
  std::unique_ptr<ClientSession> client;  // the acceptor's alone
  struct Refusal {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> over;  // set as the thread ends
  };
  std::list<Refusal> refusals;  // the acceptor's alone
  std::thread acceptor;
};

Rfc2217Server::Rfc2217Server(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
Rfc2217Server::~Rfc2217Server() = default;

std::unique_ptr<Rfc2217Server> Rfc2217Server::Start(const std::string& portName, const std::string& address,
                                                    uint16_t port, std::string* error, ServerOptions options) {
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
  // The kernel's longest queue: with a short one, of many clients that
  // connect at once and wait to be spoken to, those beyond it believe
  // themselves connected while the kernel drops the last step of their
  // handshake, and hear nothing for a long time.
  const bool bound = bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0;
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
  return std::unique_ptr<Rfc2217Server>(new Rfc2217Server(std::make_unique<Impl>(name, fd, wakeFd, boundPort, std::move(options))));
}

uint16_t Rfc2217Server::Port() const { return impl->Port(); }
ServerStats Rfc2217Server::Stats() const { return impl->Stats(); }

}  // namespace gateway
