#include "gateway/rfc2217_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "gateway/break_reports.h"
#include "gateway/comm_api_port.h"
#include "gateway/event_loop.h"
#include "gateway/open_port.h"
#include "gateway/platform_thread.h"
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

using Clock = EventLoop::Clock;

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

// A refused RFC 2217 client, served on the loop: it speaks just enough
// Telnet for the client's opening, then sends the reason as data and
// closes. Bounded: at most kRefusalOpening + kRefusalLinger.
class TelnetRefusal {
 public:
  TelnetRefusal(EventLoop& loop, int fd, const std::string& portName, const std::string& reason,
                std::function<void(TelnetRefusal*)> over)
      : loop(loop), fd(fd), line(reason + "\r\n"), over(std::move(over)),
        session(
            port, [fd](const uint8_t* data, std::size_t size) { return SendAll(fd, data, size); },
            [](const uint8_t*, std::size_t) {}, [] { return uint8_t{0}; }, "comport gateway " + portName) {}

  ~TelnetRefusal() {
    if (timer != 0) loop.Cancel(timer);
    loop.Forget(fd);
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }

  void Begin() {
    session.Begin();
    if (!loop.Watch(fd, EPOLLIN, [this](uint32_t) { Readable(); }, nullptr)) {
      Finish();
      return;
    }
    timer = loop.At(Clock::now() + kRefusalOpening, [this] {
      timer = 0;
      Tell();
    });
  }

 private:
  // The refusal goes out once, then the connection lingers for the client
  // to read it.
  void Tell() {
    if (told) return;
    told = true;
    session.FromPort(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    if (timer != 0) loop.Cancel(timer);
    timer = loop.At(Clock::now() + kRefusalLinger, [this] {
      timer = 0;
      Finish();
    });
  }

  void Readable() {
    uint8_t buffer[kChunk];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n == 0 && !told) {
      // The client shut its sending side: no opening will come, but it may
      // still read.
      Tell();
      Finish();
      return;
    }
    if (n <= 0 || !session.FromClient(buffer, static_cast<std::size_t>(n))) {
      Finish();
      return;
    }
    if (port.opened) Tell();
  }

  // Ends this refusal (it is destroyed by its owner, later on the loop).
  void Finish() {
    if (finished) return;
    finished = true;
    loop.Forget(fd);
    if (timer != 0) loop.Cancel(timer);
    timer = 0;
    loop.Post([over = over, self = this] { over(self); });
  }

  EventLoop& loop;
  const int fd;
  const std::string line;
  const std::function<void(TelnetRefusal*)> over;
  RefusalPort port;
  Rfc2217Session session;
  EventLoop::TimerId timer = 0;
  bool told = false;
  bool finished = false;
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

// One client. Its socket is served on the loop (the Telnet session and
// every call on it run there); its port by three platform threads: one
// reads the port, one waits for its events, one writes client data to it.
// They hand over to the loop by posting, and wait only through the
// platform (a read, an event), so that in the fiber mode none of them holds
// the machine. Created, ended and destroyed on the loop.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(EventLoop& loop, int fd, std::unique_ptr<OpenPort> open, const std::string& portName,
                std::string peer, Counters& counters, const ServerOptions& options, const DCB& defaults,
                std::function<void()> finished)
      : loop(loop), fd(fd), open(std::move(open)), portName(portName), peer(std::move(peer)), counters(counters),
        options(options), defaults(defaults), finished(std::move(finished)),
        writer(
            kToPortBuffer, [this](const uint8_t* data, std::size_t size) { return WriteSlice(data, size); },
            [this] { PurgeComm(this->open->Handle(), PURGE_TXABORT | PURGE_TXCLEAR); },
            [this] { PostToLoop([](ClientSession& self) { self.WriterProgressed(); }); }),
        port(this->open->Handle(), writer) {
    if (!options.raw) {
      telnet = std::make_unique<Rfc2217Session>(
          port, [this](const uint8_t* data, std::size_t size) { return ToClient(data, size); },
          [this](const uint8_t* data, std::size_t size) { writer.Put(data, size); },
          [this] { return lastLines = port.ModemLines(); }, "comport gateway " + portName);
      telnet->SetRefusalSink([this](const std::string& what) {
        Log(LogLevel::Warning, "client " + this->peer + " " + what);
      });
    }
  }

  ~ClientSession() {
    End("disconnected");
    Join();
  }

  // Starts the session's threads and its watch of the socket. False with
  // *error when the platform cannot give them (the session is then ended).
  bool Begin(std::string* error) {
    Touch();
    SetCommMask(open->Handle(), kWatchedEvents);
    if (telnet) telnet->Begin();
    const bool started =
        writer.Start(error) && taken.Made() &&
        (reader = PlatformThread::Start([this] { ReadPort(); }, error)) != nullptr &&
        (watcher = PlatformThread::Start([this] { WatchEvents(); }, error)) != nullptr &&
        loop.Watch(fd, Interest(), [this](uint32_t events) { SocketReady(events); }, error);
    if (!started) {
      End("closed: " + (error->empty() ? std::string("no thread for its port") : *error));
      return false;
    }
    if (options.idleTimeout.count() > 0) ArmIdle();
    return true;
  }

  // Shuts the connection, hangs the line up and closes the port: every
  // blocked call of the port's threads returns, and they are joined. The
  // server hears of it (`finished`) by a post.
  void End(const std::string& reason) {
    if (ended) return;
    ended = true;
    endReason = reason;
    stopping = true;
    writer.Stop();
    taken.Set();
    if (idleTimer != 0) loop.Cancel(idleTimer);
    idleTimer = 0;
    loop.Forget(fd);
    shutdown(fd, SHUT_RDWR);
    TakeErrors(false);  // what came last still counts
    HangUp();
    open->Close();
    Join();
    LogLosses(true);
    loop.Post(finished);
  }

  bool Ended() const { return ended; }

  // True when the client has shut its side down (its last bytes may still be
  // in flight to the port).
  bool ClientHungUp() const {
    if (clientDone || ended) return true;
    pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  const std::string& Peer() const { return peer; }
  // Why the session ended, for the log ("left", "idle for 30 s").
  const std::string& EndReason() const { return endReason; }

 private:
  void Log(LogLevel level, const std::string& line) const { LogTo(options.log, level, portName + ": " + line); }

  void Touch() { lastActivity = Clock::now().time_since_epoch().count(); }

  // From the port's threads: runs `step` on the loop if the session is
  // still there by then.
  void PostToLoop(std::function<void(ClientSession&)> step) {
    std::weak_ptr<ClientSession> weak = weak_from_this();
    loop.Post([weak, step = std::move(step)] {
      if (auto self = weak.lock()) {
        if (!self->ended) step(*self);
      }
    });
  }

  void Join() {
    writer.Finish();
    if (reader) reader->Join();
    if (watcher) watcher->Join();
    if (!closed) {
      closed = true;
      close(fd);
    }
  }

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

  // While the client is not read (no room for its data, or it has shut its
  // side) its readiness to be read is not asked for either, or the loop
  // would spin on it.
  uint32_t Interest() const {
    uint32_t events = 0;
    if (!clientDone && !readingHeld) events |= EPOLLIN | EPOLLRDHUP;
    if (!out.empty()) events |= EPOLLOUT;
    return events;
  }

  void UpdateInterest() {
    if (!ended) loop.Change(fd, Interest());
  }

  // Loop: everything for the client goes through here, in order.
  bool ToClient(const uint8_t* data, std::size_t size) {
    if (broken) return false;
    out.insert(out.end(), data, data + size);
    Flush();
    return !broken;
  }

  void Flush() {
    while (!out.empty() && !broken) {
      const ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        broken = true;
        const std::string why = std::string("lost: ") + std::strerror(errno);
        // Not from within the Telnet session that is sending.
        PostToLoop([why](ClientSession& self) { self.End(why); });
        return;
      }
      out.erase(out.begin(), out.begin() + n);
    }
    UpdateInterest();
    // The port's bytes wait for everything before them to be out. This
    // flush may be an answer's or a notification's, not the socket's
    // readiness: the held bytes follow once the loop is done with it.
    if (out.empty() && holding) PostToLoop([](ClientSession& self) { self.DeliverFromPort(); });
  }

  void SocketReady(uint32_t events) {
    if (events & (EPOLLERR | EPOLLHUP)) {
      int failure = 0;
      socklen_t length = sizeof failure;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
      if (failure != 0 || clientDone || readingHeld) {
        End(failure != 0 ? std::string("lost: ") + std::strerror(failure) : std::string("left"));
        return;
      }
    }
    if (events & EPOLLOUT) {
      Flush();
      DeliverFromPort();
    }
    if (ended) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ReadClient();
  }

  // Reads no more than the writer has room for (Telnet decoding never
  // makes more data than it was given), so the data of one read never
  // waits for the port and the commands in it are carried out at once.
  void ReadClient() {
    if (clientDone) return;
    const std::size_t room = std::min(writer.Room(), kChunk);
    if (room == 0) {
      readingHeld = true;  // until the writer has room again
      UpdateInterest();
      return;
    }
    uint8_t buffer[kChunk];
    const ssize_t n = recv(fd, buffer, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      End(std::string("lost: ") + std::strerror(errno));
      return;
    }
    if (n == 0) {
      // The client's last bytes go to the port first.
      clientDone = true;
      UpdateInterest();
      if (writer.Drained()) End("left");
      return;
    }
    Touch();
    if (telnet) {
      if (!telnet->FromClient(buffer, static_cast<std::size_t>(n))) {
        End("closed: its Telnet stream broke");
        return;
      }
      DeliverFromPort();  // a resume may have come
    } else {
      writer.Put(buffer, static_cast<std::size_t>(n));
    }
  }

  void WriterProgressed() {
    if (clientDone) {
      if (writer.Drained()) End("left");
      return;
    }
    if (readingHeld && writer.Room() > 0) {
      readingHeld = false;
      UpdateInterest();
    }
  }

  // One write call, bounded by the port's write timeout. The writer gives
  // the rest up when the port takes nothing and the client has gone.
  // On the writer's thread.
  PortWriter::Slice WriteSlice(const uint8_t* data, std::size_t size) {
    DWORD written = 0;
    const BOOL done = WriteFile(open->Handle(), data, static_cast<DWORD>(size), &written, nullptr);
    counters.bytesToPort += written;
    return {written, !done || stopping || (written == 0 && ClientHungUp())};
  }

  void ArmIdle() {
    const auto last = Clock::time_point(Clock::duration(lastActivity.load()));
    idleTimer = loop.At(last + options.idleTimeout, [this] {
      idleTimer = 0;
      const auto lastNow = Clock::time_point(Clock::duration(lastActivity.load()));
      if (Clock::now() < lastNow + options.idleTimeout) {
        ArmIdle();
        return;
      }
      const long long ms = options.idleTimeout.count();
      End("closed: nothing moved for " +
          (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") + " (the idle timeout)");
    });
  }

  bool Suspended() const { return telnet && telnet->Suspended(); }

  // Loop: the port's bytes go to the client once everything before them
  // is in the socket and the client has not suspended the flow; then the
  // reader may read on. At most one buffer is held: while the client does
  // not take it, the port is not read, and the driver's flow control holds
  // the far end back.
  void DeliverFromPort() {
    if (!holding || !out.empty() || Suspended() || ended) return;
    holding = false;
    const bool sent = telnet ? telnet->FromPort(fromPort.data(), fromPort.size())
                             : ToClient(fromPort.data(), fromPort.size());
    if (sent) {
      counters.bytesFromPort += fromPort.size();
      Touch();
    }
    taken.Set();
  }

  // The port's reader, on its platform thread.
  void ReadPort() {
    std::vector<uint8_t> buffer(kChunk);
    while (!stopping) {
      DWORD n = 0;
      if (!ReadFile(open->Handle(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) break;
      // A ring overflow raises no event: each read looks, so that the client
      // hears of it when it happens.
      TakeErrors(false);
      if (n == 0) continue;
      std::vector<uint8_t> data(buffer.begin(), buffer.begin() + n);
      PostToLoop([data = std::move(data)](ClientSession& self) mutable {
        self.fromPort = std::move(data);
        self.holding = true;
        self.DeliverFromPort();
      });
      taken.Wait();  // set by the loop once the bytes are out, or at the end
    }
  }

  // The port's events, on their platform thread.
  void WatchEvents() {
    while (!stopping) {
      DWORD events = 0;
      if (!WaitCommEvent(open->Handle(), &events, nullptr)) break;
      if (telnet && (events & (EV_CTS | EV_DSR | EV_RLSD | EV_RING))) {
        const uint8_t now = port.ModemLines();
        PostToLoop([now, events](ClientSession& self) {
          const uint8_t before = self.lastLines;
          self.lastLines = now;
          self.telnet->NotifyModemState(now | ModemChanges(before, now, events));
        });
      }
      if (events & (EV_ERR | EV_BREAK)) TakeErrors(true, (events & EV_BREAK) != 0);
    }
  }

  // Takes the port's errors, counts them by kind and tells the client (its
  // line-state mask decides) and, for lost data, the log. Any thread; the
  // port is asked outside every lock, since the loop's calls run on the
  // machine that the port's threads share. `woke`: the watcher's take after
  // a wake, `breakEvent` when the wake's events held the break event;
  // otherwise a take after a read, or the end's.
  void TakeErrors(bool woke, bool breakEvent = false) {
    if (!woke) {
      std::lock_guard<std::mutex> hold(errorsLock);
      breaks.Asking();
    }
    const DWORD errors = port.TakeErrors();
    BreakReports::Notice notice;
    {
      std::lock_guard<std::mutex> hold(errorsLock);
      const uint8_t found = CommApiPort::LineStateOf(errors);
      notice = woke ? breaks.Woke(found, breakEvent) : breaks.Taken(found);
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
      counters.breaks += notice.breaks;
    }
    const uint8_t state = notice.state;
    if (state & (line::kParity | line::kFraming)) {
      Log(LogLevel::Debug, std::string("line error received:") + (state & line::kParity ? " parity" : "") +
                               (state & line::kFraming ? " framing" : ""));
    }
    if (notice.breaks == 1) Log(LogLevel::Debug, "break received");
    if (notice.breaks > 1) Log(LogLevel::Debug, std::to_string(notice.breaks) + " breaks received");
    LogLosses(false);
    if (state != 0 && telnet && !stopping) {
      // One notification per break: the first with the errors taken with it.
      PostToLoop([state, breaks = notice.breaks](ClientSession& self) {
        self.telnet->NotifyLineState(state);
        for (unsigned more = 1; more < breaks; ++more) self.telnet->NotifyLineState(line::kBreak);
      });
    }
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

  EventLoop& loop;
  const int fd;
  std::unique_ptr<OpenPort> open;
  const std::string portName;
  const std::string peer;
  Counters& counters;
  const ServerOptions& options;
  const DCB defaults;
  const std::function<void()> finished;
  std::atomic<bool> stopping{false};
  std::atomic<Clock::rep> lastActivity{0};
  PortWriter writer;
  SessionPort port;
  std::mutex errorsLock;  // taking the errors and what is counted of them; a leaf
  BreakReports breaks;    // guarded by errorsLock
  uint64_t unloggedOverruns = 0, unloggedOverflows = 0;  // guarded by errorsLock
  Clock::time_point lastLossLog{};                       // guarded by errorsLock
  std::atomic<uint8_t> lastLines{0};  // the lines last reported to the client
  std::unique_ptr<Rfc2217Session> telnet;  // null for a raw client
  PlatformEvent taken;  // the reader's bytes went out (or the session ends)
  std::unique_ptr<PlatformThread> reader, watcher;
  // The loop's alone.
  std::vector<uint8_t> out;       // for the client, not yet in the socket
  std::vector<uint8_t> fromPort;  // the reader's bytes, held while `holding`
  bool holding = false;
  bool readingHeld = false;  // the writer had no room: the client is not read
  std::atomic<bool> clientDone{false};  // the client shut its side (the writer looks too)
  bool broken = false;       // the connection failed
  std::atomic<bool> ended{false};  // the writer looks too
  bool closed = false;
  std::string endReason;
  EventLoop::TimerId idleTimer = 0;
};

}  // namespace

class Rfc2217Server::Impl {
 public:
  Impl(std::shared_ptr<EventLoop> loop, std::string portName, int listenFd, uint16_t port, ServerOptions options)
      : loop(std::move(loop)), portName(std::move(portName)), listenFd(listenFd), boundPort(port),
        options(std::move(options)) {}

  // On the loop.
  bool Listen(std::string* error) {
    return loop->Watch(listenFd, EPOLLIN, [this](uint32_t) { Accept(); }, error);
  }

  ~Impl() {
    loop->Call([this] {
      stopping = true;
      loop->Forget(listenFd);
      if (acceptTimer != 0) loop->Cancel(acceptTimer);
      if (graceTimer != 0) loop->Cancel(graceTimer);
      if (waitingFd >= 0) close(waitingFd);
      waitingFd = -1;
      EndClient();
      refusals.clear();
    });
    // Posted steps of what just ended find nothing of it.
    loop->Call([] {});
    close(listenFd);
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
    if (!client->Ended()) client->End("disconnected");
    const std::string peer = client->Peer();
    const std::string reason = client->EndReason();
    client.reset();
    counters.clientConnected = false;
    Log(LogLevel::Info, "client " + peer + " " + (reason.empty() ? std::string("disconnected") : reason) +
                            "; DTR and RTS dropped");
  }

  // The session said it ended: the next client, if one waits, is served.
  void ClientFinished() {
    if (!client || !client->Ended()) return;
    EndClient();
    ServeWaiting();
  }

  void ServeWaiting() {
    if (graceTimer != 0) loop->Cancel(graceTimer);
    graceTimer = 0;
    const int fd = waitingFd;
    waitingFd = -1;
    if (fd >= 0 && !stopping) Serve(fd, waitingPeer);
  }

  // A refused RFC 2217 client is answered on the loop, a few at a time
  // (more are refused bluntly).
  void Refuse(int fd, const std::string& peer, const std::string& reason) {
    ++counters.clientsRefused;
    Log(LogLevel::Warning, "refused " + std::string(Kind()) + " client " + peer + ": " + reason);
    if (options.raw || refusals.size() >= kMostRefusals) {
      gateway::Refuse(fd, reason);
      return;
    }
    refusals.push_back(std::make_unique<TelnetRefusal>(*loop, fd, portName, reason, [this](TelnetRefusal* over) {
      for (auto it = refusals.begin(); it != refusals.end(); ++it) {
        if (it->get() == over) {
          refusals.erase(it);
          break;
        }
      }
    }));
    refusals.back()->Begin();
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
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors, say: the connection stays queued; look again
      // soon rather than spin on a listener that keeps reporting it.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        loop->Change(listenFd, 0);
        acceptTimer = loop->At(Clock::now() + kRetryAccept, [this] {
          acceptTimer = 0;
          loop->Change(listenFd, EPOLLIN);
        });
      }
      return;
    }
    const std::string peer = PeerAddress(fd);
    // A session that has just ended, its post to say so still on its way.
    if (client && client->Ended()) {
      EndClient();
      ServeWaiting();
    }
    // A client that closed and reconnected at once: its old connection has
    // hung up; let it finish, then serve the new one.
    if (client && waitingFd < 0 && client->ClientHungUp()) {
      waitingFd = fd;
      waitingPeer = peer;
      graceTimer = loop->At(Clock::now() + kLeavingClientGrace, [this] {
        graceTimer = 0;
        EndClient();
        ServeWaiting();
      });
      return;
    }
    if (client) {
      Refuse(fd, peer, portName + " is already served to another client");
      return;
    }
    Serve(fd, peer);
  }

  void Serve(int fd, const std::string& peer) {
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
    client = std::make_shared<ClientSession>(*loop, fd, std::move(open), portName, peer, counters, options,
                                             sessionDefaults, [this] { ClientFinished(); });
    std::string why;
    client->Begin(&why);  // a session that cannot start has ended, and says why
  }

  const std::shared_ptr<EventLoop> loop;
  const std::string portName;
  const int listenFd;
  const uint16_t boundPort;
  const ServerOptions options;
  Counters counters;
  // The loop's alone.
  bool stopping = false;
  std::optional<DCB> defaults;
  std::shared_ptr<ClientSession> client;
  int waitingFd = -1;  // a client that came while the last one was leaving
  std::string waitingPeer;
  EventLoop::TimerId graceTimer = 0, acceptTimer = 0;
  std::list<std::unique_ptr<TelnetRefusal>> refusals;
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
  std::string loopError;
  std::shared_ptr<EventLoop> loop = EventLoop::Shared(&loopError);
  if (!loop) {
    close(fd);
    return fail(loopError);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string name = portName;
  if (!name.empty() && name.back() == ':') name.pop_back();
  auto impl = std::make_unique<Impl>(loop, name, fd, boundPort, std::move(options));
  bool listening = false;
  loop->Call([&] { listening = impl->Listen(&loopError); });
  if (!listening) return fail("cannot serve " + name + ": " + loopError);  // the server closed the socket
  return std::unique_ptr<Rfc2217Server>(new Rfc2217Server(std::move(impl)));
}

uint16_t Rfc2217Server::Port() const { return impl->Port(); }
ServerStats Rfc2217Server::Stats() const { return impl->Stats(); }

}  // namespace gateway
