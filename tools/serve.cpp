/*
 * Runs the serving host from start to stop: it checks the request, builds the host system, opens
 * each port's RFC 2217, raw TCP or pty service, prints a table of the ports, and then waits for a
 * signal. RunServe drives all of this on the main thread. Host and server threads reach the
 * operator through two objects that lock for themselves, one for standard output and one for the
 * log, and both must outlive whatever calls them. Ports, plans and served entries are matched by
 * index, so their order must stay the same throughout. Shutdown closes the services first, then
 * the recordings, then the system.
 */
#include "tools/serve.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/pty_front_end.h"
#include "gateway/rfc2217_server.h"
#include "platform/host/registry.h"
#include "tools/default_config.h"
#include "tools/host_system.h"
#include "tools/user_messages.h"

namespace tools {

namespace {

// Lines from the host's threads and the main thread, kept whole. While the
// start-up table is being made, the host's own lines wait behind it.
class Console {
 public:
  // Never held back, unlike the host's lines, so the start-up table can be printed while those
  // wait. std::endl flushes, so a reader on a pipe gets each line at once.
  void Out(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex);
    std::cout << line << std::endl;
  }
  void FromHost(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex);
    if (holding) {
      held.push_back(line);
      return;
    }
    std::cout << "host: " << line << std::endl;
  }
  // Drops what the host said while it was being built: the table says it.
  void DropHeld() {
    // Leaves holding set: what the host says after this still waits for Release.
    std::lock_guard<std::mutex> hold(mutex);
    held.clear();
  }
  void Release() {
    // The mutex is kept for the whole replay, so a line arriving meanwhile is printed after the
    // held ones and the order is preserved.
    std::lock_guard<std::mutex> hold(mutex);
    holding = false;
    for (const std::string& line : held) std::cout << "host: " << line << "\n";
    std::cout << std::flush;
    held.clear();
  }

 private:
  std::mutex mutex;
  bool holding = true;             // guarded by mutex
  std::vector<std::string> held;   // guarded by mutex
};

// Where the servers' lines go: stderr (with the time) or the system's
// journal through syslog, at the levels asked for. A thread of its own
// writes them, so that a stderr nobody reads (a full pipe) or a slow journal
// never holds a session back: past a bound, lines are dropped and counted.
class OperatorLog {
 public:
  // The state is shared with the writer thread, not owned outright, because that detached thread
  // may still be running when this object is gone. The journal flag and openlog are settled before
  // the thread starts, so Run reads the flag without the lock.
  OperatorLog(gateway::LogLevel level, bool journal) : level(level), state(std::make_shared<State>()) {
    state->journal = journal;
    if (journal) openlog("comhost", LOG_PID, LOG_DAEMON);
    std::thread([state = state] { state->Run(); }).detach();
  }
  // Gives the writer a moment to write what is queued; a writer blocked for
  // good (on a pipe nobody reads) is left behind, and ends with the process.
  ~OperatorLog() { state->Finish(kFlushBound); }
  OperatorLog(const OperatorLog&) = delete;
  OperatorLog& operator=(const OperatorLog&) = delete;

  void Write(gateway::LogLevel of, const std::string& line) {
    // The level's number doubles as its rank and as the index into both tables below: error 0,
    // warning 1, info 2, debug 3. With the level at warning, 0 and 1 pass while 2 and 3 are
    // discarded before any formatting.
    if (static_cast<int>(of) > static_cast<int>(level)) return;
    static constexpr int kPriorities[] = {LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
    if (state->journal) {
      state->Put(kPriorities[static_cast<int>(of)], line);
      return;
    }
    static const char* const kNames[] = {"error", "warning", "info", "debug"};
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Server threads may log at the same moment, so the reentrant form with a local tm is needed;
    // localtime would share one static buffer between them.
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    state->Put(kPriorities[static_cast<int>(of)],
               std::string(stamp) + " comhost [" + kNames[static_cast<int>(of)] + "] " + line);
  }
  // The sink captures this object by pointer, so the log must outlive every server that was handed
  // the sink.
  gateway::LogSink Sink() {
    return [this](gateway::LogLevel of, const std::string& line) { Write(of, line); };
  }

 private:
  static constexpr std::size_t kMostQueued = 4096;
  static constexpr auto kFlushBound = std::chrono::seconds(1);

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<int, std::string>> queue;  // guarded by mutex
    uint64_t dropped = 0;                           // guarded by mutex
    bool writing = false;                           // guarded by mutex
    bool journal = false;                           // set before the thread starts

    // Holds the mutex only long enough to queue or count, never during output, so a caller does
    // not wait for a slow reader. No notification is needed for a dropped line: the queue is full,
    // so the writer already has work.
    void Put(int priority, std::string line) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (queue.size() >= kMostQueued) {
          ++dropped;
          return;
        }
        queue.emplace_back(priority, std::move(line));
      }
      changed.notify_all();
    }

    void Run() {
      for (;;) {
        std::pair<int, std::string> next;
        {
          std::unique_lock<std::mutex> hold(mutex);
          // Reached after each finished write as well as at the start. Clearing the flag and
          // notifying here is what lets Finish see that the last line is really out.
          writing = false;
          changed.notify_all();
          changed.wait(hold, [this] { return !queue.empty() || dropped != 0; });
          // Queued lines go before the notice about lost ones. If 4096 lines wait and 10 more
          // come, the 10 are counted, and one line saying so is written once the queue has run
          // empty; the count then starts again from zero.
          if (!queue.empty()) {
            next = std::move(queue.front());
            queue.pop_front();
          } else {
            next = {LOG_WARNING, "comhost: " + std::to_string(dropped) +
                                     " log lines dropped: nothing took them as fast as they came"};
            dropped = 0;
          }
          // Set under the same lock as the pop, so Finish cannot see an empty queue and take the
          // line now in hand for written. The write itself happens after the lock is released,
          // which keeps Put quick.
          writing = true;
        }
        if (journal) {
          // The line is passed as an argument and not as the format, so a percent sign in it is
          // printed as it is.
          syslog(next.first, "%s", next.second.c_str());
        } else {
          // Straight to the descriptor, past stdio: a write blocked on a
          // full pipe then holds no lock that the process's exit takes.
          const std::string text = next.second + "\n";
          std::size_t done = 0;
          // write may take only part of the text, so the loop goes on from where it stopped. An
          // interrupted call is repeated; any other failure gives up the rest of this line, and
          // the thread moves on to the next.
          while (done < text.size()) {
            const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
          }
        }
      }
    }

    // Waits until the queue is empty, no drop notice is due and no write is under way, or until
    // the bound has passed. It neither stops nor joins the writer.
    void Finish(std::chrono::steady_clock::duration bound) {
      std::unique_lock<std::mutex> hold(mutex);
      changed.wait_for(hold, bound, [this] { return queue.empty() && dropped == 0 && !writing; });
    }
  };

  const gateway::LogLevel level;
  const std::shared_ptr<State> state;
};

// Letter case does not matter, so "INFO" matches info. On an unknown name *level keeps its old
// value.
bool ParseLogLevel(const std::string& text, gateway::LogLevel* level) {
  static const std::pair<const char*, gateway::LogLevel> kLevels[] = {{"error", gateway::LogLevel::Error},
                                                                        {"warning", gateway::LogLevel::Warning},
                                                                        {"info", gateway::LogLevel::Info},
                                                                        {"debug", gateway::LogLevel::Debug}};
  for (const auto& [name, value] : kLevels) {
    if (Lower(text) == name) {
      *level = value;
      return true;
    }
  }
  return false;
}

// One port's plan with the front ends started for it; a null pointer means that service is not
// offered. RFC 2217 and raw TCP can both be present, which is why raw has its own address and
// reach.
struct ServedPort {
  PortService plan;
  std::unique_ptr<gateway::Rfc2217Server> rfc2217;
  std::unique_ptr<gateway::Rfc2217Server> raw;
  std::unique_ptr<gateway::PtyFrontEnd> pty;
  std::string address;  // where the application side is served
  std::string reach;    // what a local client names to reach it
  std::string rawAddress;
  std::string rawReach;

  // Both TCP services' traffic (they share the port: one client at a time).
  gateway::ServerStats Stats() const {
    // With a pty its figures are returned alone; otherwise the TCP servers' counts are added up,
    // and the client's name and start time come from the server that has one connected.
    if (pty != nullptr) return pty->Stats();
    gateway::ServerStats sum;
    for (const auto* server : {rfc2217.get(), raw.get()}) {
      if (server == nullptr) continue;
      const gateway::ServerStats one = server->Stats();
      sum.bytesToPort += one.bytesToPort;
      sum.bytesFromPort += one.bytesFromPort;
      sum.clientsServed += one.clientsServed;
      sum.clientsRefused += one.clientsRefused;
      sum.errors.overruns += one.errors.overruns;
      sum.errors.ringOverflows += one.errors.ringOverflows;
      sum.errors.parityErrors += one.errors.parityErrors;
      sum.errors.framingErrors += one.errors.framingErrors;
      sum.errors.breaks += one.errors.breaks;
      if (one.clientConnected) {
        sum.clientConnected = true;
        sum.client = one.client;
        sum.clientSince = one.clientSince;
      }
    }
    return sum;
  }
};

std::string Hex(DWORD value) {
  std::ostringstream text;
  // The prefix is written as text, so std::uppercase changes only the digits: 1016 becomes 0x3F8,
  // not 0X3F8.
  text << "0x" << std::hex << std::uppercase << value;
  return text.str();
}

bool ReadConfig(const ServeRequest& request, std::string* text, std::string* name, std::string* error) {
  // No configuration file named means the built-in text, with its own name for the messages.
  if (request.configFile.empty()) {
    *text = kDefaultConfig;
    *name = kDefaultConfigName;
    return true;
  }
  if (!host::ReadRegistryFile(request.configFile, text, error)) return false;
  *name = request.configFile;
  return true;
}

std::string LineSide(const HostSystem& system, const PortConfig& port) {
  const std::string address = system.LineAddress(port.name);
  const std::string pacing = port.time == PortTime::Virtual ? ", virtual time"
                             : port.time == PortTime::Paced ? ", paced"
                                                            : ", unpaced";
  switch (port.line) {
    case LineKind::None:
      return "unplugged";
    case LineKind::Loopback:
      return "loopback plug (TX to RX, RTS to CTS, DTR to DSR and DCD)" + pacing;
    case LineKind::NullModem:
      return "null-modem cable to " + port.peer + pacing;
    case LineKind::Pty:
      return "host pty " + address + pacing + "; the far device opens it, e.g. picocom -b 115200 " + address;
    case LineKind::Tcp:
      return "TCP listener " + address + " (raw bytes)" + pacing + "; the far device connects, e.g. socat - TCP:" +
             address;
    case LineKind::TcpConnect:
      return "TCP connection to " + address + " (raw bytes)" + pacing;
  }
  // Reached only for a value outside the listed kinds, since each case above returns.
  return "";
}

std::string DeviceClass(const HostSystem& system, const PortConfig& port) {
  std::string text = system.UsesInterruptHandler(port.name) ? "shared-interrupt 16550 (installable handler)"
                                                            : "plain 16550";
  text += port.bus == BusKind::Io ? ", I/O port " : ", memory ";
  text += Hex(port.base) + ", IRQ " + std::to_string(port.irq);
  // Read straight from the port's registry key, so the UART is mentioned only where it is
  // configured; a missing or empty value adds nothing.
  const std::string uart = host::ReadRegistryString("Host\\Ports\\" + port.name, "Uart").value_or("");
  if (!uart.empty()) text += ", UART " + uart;
  return text;
}

// A wildcard address is reached locally through loopback.
std::string UrlHost(const std::string& address) {
  if (address == "0.0.0.0") return "127.0.0.1";
  if (address == "::") return "[::1]";
  // An address containing a colon is IPv6 and needs brackets, or its last group would run into the
  // port number appended by the caller: fe80::1 becomes [fe80::1].
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

std::string TcpAddress(const std::string& listen, std::uint16_t port) {
  // Keeps a wildcard address as it is, unlike UrlHost, because this text tells where the server
  // listens, not how to reach it. For example, "::" with port 4000 gives [::]:4000.
  return (listen.find(':') != std::string::npos ? "[" + listen + "]" : listen) + ":" + std::to_string(port);
}

// Starts the application side of every port; false with *error on the first
// that cannot be had (its listening port in use, the port held elsewhere).
bool StartServices(const std::vector<PortService>& plan, const gateway::LogSink& log,
                   std::vector<ServedPort>* served, std::string* error) {
  // Entries are appended in plan order, one per service, so served[i] belongs to plan[i]. On
  // failure the earlier ports stay in *served and are still being served; the caller has to clear
  // them.
  for (const PortService& service : plan) {
    ServedPort port;
    port.plan = service;
    std::string why;
    gateway::ServerOptions options;
    options.settings = service.settings;
    options.idleTimeout = std::chrono::milliseconds(std::chrono::seconds(service.idleSeconds));
    options.log = log;
    if (service.rfc2217) {
      port.rfc2217 = gateway::Rfc2217Server::Start(service.port, service.listen, service.tcpPort, &why, options);
      if (port.rfc2217 == nullptr) {
        *error = service.port + ": cannot serve RFC 2217 on " + TcpAddress(service.listen, service.tcpPort) + ": " +
                 why;
        return false;
      }
      // The number comes from the running server and not from the plan, so the table shows the
      // port that is really in use.
      port.address = TcpAddress(service.listen, port.rfc2217->Port());
      port.reach = UrlHost(service.listen) + ":" + std::to_string(port.rfc2217->Port());
    }
    if (service.raw) {
      // The same options object served the RFC 2217 start above, so this flag must be set only
      // after it; otherwise that server would be started raw too.
      options.raw = true;
      port.raw = gateway::Rfc2217Server::Start(service.port, service.listen, service.rawPort, &why, options);
      if (port.raw == nullptr) {
        *error = service.port + ": cannot serve raw TCP on " + TcpAddress(service.listen, service.rawPort) + ": " +
                 why;
        return false;
      }
      port.rawAddress = TcpAddress(service.listen, port.raw->Port());
      port.rawReach = UrlHost(service.listen) + ":" + std::to_string(port.raw->Port());
    }
    if (service.pty) {
      gateway::PtyOptions ptyOptions;
      ptyOptions.settings = service.settings;
      ptyOptions.log = log;
      port.pty = gateway::PtyFrontEnd::Start(service.port, service.ptyLink, &why, ptyOptions);
      if (port.pty == nullptr) {
        *error = service.port + ": cannot serve a pty: " + why;
        return false;
      }
      port.address = port.pty->Path();
      // The link is the name offered to clients when there is one; the pty's own path is the
      // fallback.
      port.reach = port.pty->LinkPath().empty() ? port.pty->Path() : port.pty->LinkPath();
    }
    served->push_back(std::move(port));
  }
  return true;
}

void PrintPorts(Console& console, HostSystem& system, const std::vector<ServedPort>& served) {
  for (std::size_t i = 0; i < system.Ports().size(); ++i) {
    const PortConfig& port = system.Ports()[i];
    // Relies on one served entry for each of the system's ports, in the same order, including
    // ports that offer no service.
    const ServedPort& service = served[i];
    if (!port.model) {
      console.Out(port.name + "  not active: no UART at its window (\"NoModel\")");
      continue;
    }
    console.Out(port.name + "  " + DeviceClass(system, port));
    console.Out("  line side         " + LineSide(system, port));
    // Only a suggestion for the client's command line: without configured start settings it falls
    // back to 115200.
    const std::string baud = service.plan.settings ? std::to_string(service.plan.settings->format.baudRate) : "115200";
    if (service.rfc2217 != nullptr) {
      console.Out("  application side  RFC 2217 on " + service.address);
      console.Out("  connect with      pyserial-miniterm rfc2217://" + service.reach + " " + baud);
    }
    if (service.raw != nullptr) {
      console.Out("  application side  raw TCP on " + service.rawAddress +
                  " (bytes as they are, no Telnet; the client cannot change the line setting)");
      console.Out("  connect with      socat -,raw,echo=0 TCP:" + service.rawReach);
    }
    if (service.pty != nullptr) {
      std::string where = "pty " + service.pty->Path() + " (";
      if (!service.pty->LinkPath().empty()) where += "link " + service.pty->LinkPath() + "; ";
      console.Out("  application side  " + where + "modem lines do not travel over a pty)");
      console.Out("  connect with      picocom -b " + baud + " " + service.reach);
    }
    if (service.rfc2217 == nullptr && service.raw == nullptr && service.pty == nullptr) {
      console.Out("  application side  not served");
      continue;
    }
    if (service.plan.settings) {
      console.Out("  start settings    " + gateway::StartSettingsText(*service.plan.settings));
    }
    // The idle timeout is handed only to the TCP servers, so it is not shown for a pty.
    if (service.plan.idleSeconds != 0 && service.pty == nullptr) {
      console.Out("  idle timeout      " + std::to_string(service.plan.idleSeconds) + " s");
    }
  }
}

// The chip's framing as "115200 8N1" (rates within 1% of a standard one
// named by it).
std::string ChipLine(const machine::uart16550::RegisterPeek& peek) {
  const machine::uart16550::LineFormat format{peek.divisor, peek.lcr};
  // A zero divisor gives no rate to work out, so it is answered before BaudRate is called.
  if (peek.divisor == 0) return "stopped (no divisor)";
  const double rate = format.BaudRate();
  std::ostringstream text;
  text << static_cast<long>(rate + 0.5) << " " << format.DataBits();
  // These are the LCR's parity bits: 0x08 turns parity on, 0x10 selects even, and 0x20 sticks the
  // parity bit at a fixed value. With 0x1B parity is on and even, giving E; with 0x2B it is stuck
  // without even, giving M for mark. The last two bits mean nothing while 0x08 is clear, so N is
  // decided first.
  const bool parity = (peek.lcr & 0x08) != 0, even = (peek.lcr & 0x10) != 0, stick = (peek.lcr & 0x20) != 0;
  text << (!parity ? 'N' : stick ? (even ? 'S' : 'M') : (even ? 'E' : 'O'));
  // Counted in half bits so that one and a half stop bits stay a whole number: 2 is 1, 3 is 1.5,
  // and anything else is shown as 2.
  const unsigned stop = format.StopHalfBits();
  text << (stop == 2 ? "1" : stop == 3 ? "1.5" : "2");
  return text.str();
}

std::string ModemLines(const machine::uart16550::RegisterPeek& peek) {
  namespace chip = machine::uart16550;
  std::string text;
  // A line that is off stays in the list with a minus sign, so the text has the same six names
  // each time, as in "DTR RTS -CTS -DSR -DCD -RI". The first two are the chip's outputs, from the
  // MCR; the rest are its inputs, from the MSR.
  auto add = [&](bool on, const char* name) { text += std::string(text.empty() ? "" : " ") + (on ? "" : "-") + name; };
  add(peek.mcr & chip::Mcr::kDtr, "DTR");
  add(peek.mcr & chip::Mcr::kRts, "RTS");
  add(peek.msr & chip::Msr::kCts, "CTS");
  add(peek.msr & chip::Msr::kDsr, "DSR");
  add(peek.msr & chip::Msr::kDcd, "DCD");
  add(peek.msr & chip::Msr::kRi, "RI");
  return text;
}

std::string Rate(uint64_t bytes, double seconds) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(1);
  // A kB here is 1000 bytes: 115200 bytes in 10 seconds give 11.5 kB/s. The first report has no
  // earlier time and passes 0 seconds, which yields 0.0 instead of a division by zero.
  text << (seconds > 0 ? static_cast<double>(bytes) / seconds / 1000.0 : 0.0) << " kB/s";
  return text.str();
}

std::string ClockTime(std::chrono::system_clock::time_point when) {
  const std::time_t at = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&at, &local);
  char text[32] = {};
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// The report a person reads: per port its line, modem lines, traffic and
// rates each way, errors by kind and the client; on each period only the
// ports where something changed, on request (SIGUSR1) every port.
class StatsReport {
 public:
  void Print(Console& console, HostSystem& system, const std::vector<ServedPort>& served, bool everyPort) {
    const auto now = std::chrono::steady_clock::now();
    // On the first call this makes an empty snapshot for each port; later calls find the sizes
    // equal and keep the history.
    if (last.size() != served.size()) last.assign(served.size(), Snapshot{});
    const double seconds = lastTime ? std::chrono::duration<double>(now - *lastTime).count() : 0.0;
    lastTime = now;
    for (std::size_t i = 0; i < system.Ports().size() && i < served.size(); ++i) {
      const PortConfig& port = system.Ports()[i];
      auto* model = system.Model(port.name);
      if (model == nullptr) continue;
      Snapshot snapshot;
      snapshot.line = model->Counters();
      snapshot.peek = model->Peek();
      snapshot.stats = served[i].Stats();
      Snapshot& before = last[i];
      // Subtracting the smaller of the two counts keeps the unsigned difference from wrapping: 200
      // then 500 gives 300, while a count that fell from 500 to 200 gives 0.
      const uint64_t toPort = snapshot.stats.bytesToPort - std::min(before.stats.bytesToPort, snapshot.stats.bytesToPort);
      const uint64_t fromPort =
          snapshot.stats.bytesFromPort - std::min(before.stats.bytesFromPort, snapshot.stats.bytesFromPort);
      const std::string text = Line(port.name, snapshot, served[i].pty != nullptr);
      // The comparison leaves the rates out, because they would differ from period to period even
      // on a port whose totals stand still. A port without an earlier text counts as changed, so
      // it appears in the first report.
      const bool changed = !before.text || *before.text != text;
      snapshot.text = text;
      // Stored even when the port is not printed, because lastTime has moved on for all ports; the
      // next rate then covers the same span in bytes and in seconds.
      before = snapshot;
      if (!changed && !everyPort) continue;
      console.Out(text + "; rates to port " + Rate(toPort, seconds) + ", from port " + Rate(fromPort, seconds));
    }
  }

 private:
  struct Snapshot {
    machine::uart16550::LineCounters line;
    machine::uart16550::RegisterPeek peek;
    gateway::ServerStats stats;
    std::optional<std::string> text;  // the report without its rates
  };

  static std::string Line(const std::string& name, const Snapshot& now, bool pty) {
    const machine::uart16550::LineCounters& line = now.line;
    const gateway::ServerStats& stats = now.stats;
    std::ostringstream text;
    text << "stats " << name << ": to port " << stats.bytesToPort << " bytes, from port " << stats.bytesFromPort
         << " bytes, line errors " << line.framingErrors + line.parityErrors << ", overruns " << line.overruns
         << ", breaks " << line.breaksReceived << ", client " << (stats.clientConnected ? "connected" : "not connected");
    if (!pty) text << " (" << stats.clientsServed << " served, " << stats.clientsRefused << " refused)";
    // The driver does not count what its full ring drops; what the chip
    // received and nobody was given is that, with what was purged or
    // arrived while nobody held the port, and what is still on its way.
    const uint64_t notPassedOn = line.received > stats.bytesFromPort ? line.received - stats.bytesFromPort : 0;
    text << "; line " << ChipLine(now.peek) << ", " << ModemLines(now.peek) << "; chip sent " << line.transmitted
         << ", received " << line.received << " (" << notPassedOn << " not passed on)" << "; errors: parity "
         << line.parityErrors << ", framing " << line.framingErrors << ", overrun " << line.overruns << ", break "
         << line.breaksReceived << ", ring overflow " << stats.errors.ringOverflows;
    // Only a line side with faults set loses characters on the way.
    if (line.dropped != 0) text << ", dropped on the line " << line.dropped;
    if (stats.clientConnected && !stats.client.empty()) {
      text << "; client " << stats.client << " since " << ClockTime(stats.clientSince);
    }
    return text.str();
  }

  std::vector<Snapshot> last;
  std::optional<std::chrono::steady_clock::time_point> lastTime;
};

// Waits for SIGINT or SIGTERM (blocked in every thread), printing the
// report every `statsSeconds` when asked, and at once on SIGUSR1.
void WaitForStop(const ServeRequest& request, Console& console, HostSystem& system,
                 const std::vector<ServedPort>& served) {
  // These signals are already blocked, so one sent during start-up stays pending and is taken here
  // at once instead of being lost. The set must match the one RunServe blocks.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  StatsReport report;
  for (;;) {
    int signal = 0;
    // Zero or less means no periodic report, so the wait has no time limit; SIGUSR1 still prints
    // one.
    if (request.statsSeconds <= 0) {
      if (sigwait(&stop, &signal) != 0) continue;
    } else {
      timespec period{};
      // Whole seconds and the fraction go in separately: 2.5 becomes 2 s and 500000000 ns. The
      // full period starts afresh on each pass, so a SIGUSR1 report also puts off the next
      // periodic one.
      period.tv_sec = static_cast<time_t>(request.statsSeconds);
      period.tv_nsec = static_cast<long>(std::fmod(request.statsSeconds, 1.0) * 1e9);
      signal = sigtimedwait(&stop, nullptr, &period);
      if (signal < 0) {
        // EAGAIN means that the period ran out with no signal; other failures, such as an
        // interrupted wait, just start the wait again.
        if (errno == EAGAIN) report.Print(console, system, served, false);
        continue;
      }
    }
    if (signal == SIGUSR1) {
      report.Print(console, system, served, true);
      continue;
    }
    return;
  }
}

}  // namespace

int RunServe(const ServeRequest& request) {
  Console console;
  // Blocked before the first thread starts, so that every thread inherits
  // the mask and the main thread alone takes the stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);  // the report, at once
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a peer that has closed its end then fails with an error the caller can handle,
  // instead of ending the whole process.
  signal(SIGPIPE, SIG_IGN);

  auto refuse = [](const std::string& problem) { return Refuse(problem); };
  std::string text;
  std::string sourceName;
  std::string error;
  // The configuration and the options checked from here on are settled before the log thread, the
  // host or a server exists, so these refusals have nothing to take down.
  if (!ReadConfig(request, &text, &sourceName, &error)) return refuse(error);
  std::string edited;
  std::vector<std::string> notes;
  if (!EditConfiguration(text, sourceName, request, &edited, &notes, &error)) return refuse(error);
  std::vector<PortConfig> ports;
  if (!ReadPortConfigs(&ports, &error)) return refuse(error);
  std::vector<PortService> plan;
  if (!PlanServices(ports, request, &plan, &error)) return refuse(error);
  std::vector<PortRecordingPlan> recordingPlan;
  if (!PlanRecordings(ports, request, &recordingPlan, &error)) return refuse(error);
  gateway::LogLevel level = gateway::LogLevel::Info;
  if (!ParseLogLevel(request.logLevel, &level)) {
    return refuse("--log-level " + request.logLevel + ": expected error, warning, info or debug");
  }
  const std::string target = Lower(request.logTarget);
  if (target != "stderr" && target != "journal") {
    return refuse("--log " + request.logTarget + ": expected stderr or journal");
  }
  // Declared before the system and the served ports, so on every way out it is destroyed after
  // them and the sink they use stays valid.
  OperatorLog log(level, target == "journal");

  auto system = HostSystem::FromRegistryText(edited, &error, [&console](const std::string& line) {
    console.FromHost(line);
  });
  // The console is still holding at this point, so a failed start shows the error without the
  // lines the host had said.
  if (system == nullptr) return refuse(error);
  console.DropHeld();

  std::vector<ServedPort> served;
  if (!StartServices(plan, log.Sink(), &served, &error)) {
    // Servers that did start before the failure are closed while the host they serve is still
    // there, and only then is the host released.
    served.clear();
    system.reset();
    return refuse(error);
  }
  std::vector<std::unique_ptr<machine::uart16550::PortRecording>> recordings;
  if (!StartRecordings(*system, recordingPlan, &recordings, &error)) {
    served.clear();
    system.reset();
    return refuse(error);
  }
  console.Out("comhost: " + sourceName);
  for (const std::string& note : notes) console.Out(note);
  for (const PortService& service : plan) {
    // Only the TCP services listen on a network address, so a port with just a pty gets no
    // warning.
    if ((service.rfc2217 || service.raw) && !IsLoopbackAddress(service.listen)) {
      console.Out("warning: " + service.port + "'s application side listens on " + service.listen +
                  ": anyone who can reach that address controls the port");
    }
  }
  PrintPorts(console, *system, served);
  for (const PortRecordingPlan& recording : recordingPlan) {
    console.Out(recording.port + (recording.vcd ? ": value-change dump to " : ": traffic trace to ") + recording.path);
  }
  console.Out("comhost: running; Ctrl-C (SIGINT) or SIGTERM stops");
  // Comes after the table and the running line, so whatever the host said while they were printed
  // follows them.
  console.Release();

  WaitForStop(request, console, *system, served);
  console.Out("comhost: stopping");
  served.clear();  // closes the clients and their ports
  recordings.clear();  // writes the rest of the traces
  system.reset();  // deactivates the ports
  return kServeStopped;
}

}  // namespace tools
