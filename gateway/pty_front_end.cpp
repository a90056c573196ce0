#include "gateway/pty_front_end.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "gateway/comm_api_port.h"
#include "gateway/event_loop.h"
#include "gateway/open_port.h"
#include "gateway/platform_thread.h"
#include "gateway/port_writer.h"
#include "gateway/termios_settings.h"

namespace gateway {
namespace {

constexpr std::size_t kChunk = 4096;
// How often the terminal's settings are looked at while a program holds
// it: a change reaches the port within two of these.
constexpr int kPollMs = 10;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A symbolic link into /dev/pts whose pty is gone (a killed run's), or that
// leads to the pty just made: it may be replaced. Anything else is kept.
bool StaleLink(const std::string& link, const std::string& ours) {
  struct stat info = {};
  if (lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const std::string to = target;
  if (to.rfind("/dev/pts/", 0) != 0) return false;
  return to == ours || (stat(to.c_str(), &info) != 0 && errno == ENOENT);
}

}  // namespace

// The terminal is served on the gateway's loop: the master's data, and
// inotify's word of each open and close of the terminal (the master alone
// cannot say when a program comes back: it reports a hang-up until then,
// which the loop must not watch). The port's side runs on platform threads,
// as a session's does: one reads the port, one writes the terminal's data
// to it. Linux tells nothing of a program's new termios settings, so they
// are looked at every kPollMs while a program holds the terminal, and not
// at all while none does.
class PtyFrontEnd::Impl {
 public:
  Impl(std::shared_ptr<EventLoop> loop, std::unique_ptr<OpenPort> open, int master, int notify, std::string path,
       std::string link, std::string portName, PtyOptions options)
      : path(std::move(path)), link(std::move(link)), loop(std::move(loop)), portName(std::move(portName)),
        options(std::move(options)), open(std::move(open)), master(master), notify(notify),
        writer(
            kChunk, [this](const uint8_t* data, std::size_t size) { return WriteSlice(data, size); },
            [this] { PurgeComm(this->open->Handle(), PURGE_TXABORT | PURGE_TXCLEAR); },
            [this] { this->loop->Post([this] { WriterProgressed(); }); }) {
    tcgetattr(master, &applied);
    HangUp();  // nobody holds the terminal yet
  }

  // Starts the port's threads and the watches; false with *error.
  bool Begin(std::string* error) {
    if (!writer.Start(error) || !taken.Made()) {
      if (error->empty()) *error = "the platform made no event for the pty's reader";
      return false;
    }
    reader = PlatformThread::Start([this] { ToTerminal(); }, error);
    if (!reader) return false;
    bool watching = false;
    loop->Call([&] {
      watching = loop->Watch(notify, EPOLLIN, [this](uint32_t) { Notified(); }, error);
      if (watching) Evaluate();
    });
    return watching;
  }

  ~Impl() {
    loop->Call([this] {
      stopped = true;
      loop->Forget(notify);
      if (watchingMaster) loop->Forget(master);
      watchingMaster = false;
      if (settingsTimer != 0) loop->Cancel(settingsTimer);
      settingsTimer = 0;
    });
    stopping = true;
    writer.Stop();
    taken.Set();
    open->Close();
    if (reader) reader->Join();
    writer.Finish();
    loop->Call([] {});  // the threads' last posts find the front end stopped
    close(notify);
    close(master);
    RemoveLink();
  }

  ServerStats Stats() const {
    ServerStats stats;
    stats.bytesToPort = bytesToPort;
    stats.bytesFromPort = bytesFromPort;
    stats.clientConnected = held;
    stats.clientsServed = opens;
    stats.errors.overruns = overruns;
    stats.errors.ringOverflows = ringOverflows;
    stats.errors.parityErrors = parityErrors;
    stats.errors.framingErrors = framingErrors;
    stats.errors.breaks = breaks;
    return stats;
  }

  const std::string path;
  const std::string link;

 private:
  // The master side reports a hang-up while no program holds the terminal
  // (once it has been opened at all; Start opens it once for that).
  bool Held() {
    pollfd p = {master, 0, 0};
    const bool now = !(poll(&p, 1, 0) > 0 && (p.revents & POLLHUP));
    if (!held.exchange(now) && now) ++opens;
    return now;
  }

  void Log(LogLevel level, const std::string& line) const { LogTo(options.log, level, portName + ": " + line); }

  // As a tty closed with HUPCL: the far end sees the hang-up. The control
  // modes stay, so the next SetCommState raises the lines again.
  void HangUp() {
    EscapeCommFunction(open->Handle(), CLRDTR);
    EscapeCommFunction(open->Handle(), CLRRTS);
  }

  // A program took the terminal: what came while nobody held it is gone, and
  // the lines rise by their control modes. In that order, and served before
  // they rise: what the far end sends once it sees them up is the program's.
  // A read in flight is aborted too, and what any read had in hand before
  // the new generation is dropped. The generation moves after the purge and
  // before the lines rise, so that a read returning what came after them is
  // never taken for the past.
  void TakeUp() {
    PurgeComm(open->Handle(), PURGE_RXABORT | PURGE_RXCLEAR);
    ++generation;
    DWORD errors = 0;
    ClearCommError(open->Handle(), &errors, nullptr);
    serving = true;
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(open->Handle(), &dcb)) SetCommState(open->Handle(), &dcb);
  }

  // What the port did not take of `wanted` (empty when it took it all).
  static std::string Refused(const DCB& wanted, const DCB& now) {
    std::string what;
    auto add = [&](const std::string& part) { what += (what.empty() ? "" : ", ") + part; };
    if (wanted.BaudRate != now.BaudRate) add(std::to_string(wanted.BaudRate) + " baud");
    if (wanted.ByteSize != now.ByteSize) add(std::to_string(wanted.ByteSize) + " data bits");
    if (wanted.Parity != now.Parity) add("that parity");
    if (wanted.StopBits != now.StopBits) add("those stop bits");
    if (what.empty()) what = "settings";
    return what;
  }

  // Loop: inotify says the terminal was opened or closed.
  void Notified() {
    char events[4096];
    while (read(notify, events, sizeof events) > 0) {
    }
    Evaluate();
  }

  // Loop: who holds the terminal now, and what follows from it.
  void Evaluate() {
    if (stopped) return;
    const bool now = Held();
    if (now != serving) {
      if (now) {
        TakeUp();
        Log(LogLevel::Info, "a program opened the pty " + path + "; DTR and RTS raised");
      } else {
        HangUp();
        Log(LogLevel::Info, "the pty " + path + " was closed; DTR and RTS dropped");
        out.clear();
        if (!holding) Release();
      }
      serving = now;
    }
    if (now && !watchingMaster) {
      watchingMaster = loop->Watch(master, Interest(), [this](uint32_t events) { MasterReady(events); }, nullptr);
    } else if (!now && watchingMaster) {
      loop->Forget(master);
      watchingMaster = false;
    }
    if (now) {
      CheckSettings();
      if (settingsTimer == 0) {
        settingsTimer = loop->At(EventLoop::Clock::now() + std::chrono::milliseconds(kPollMs), [this] {
          settingsTimer = 0;
          Evaluate();
        });
      }
    } else if (settingsTimer != 0) {
      loop->Cancel(settingsTimer);
      settingsTimer = 0;
    }
    DeliverFromPort();
  }

  uint32_t Interest() const {
    uint32_t events = 0;
    if (!readingHeld) events |= EPOLLIN;
    if (!out.empty()) events |= EPOLLOUT;
    return events;
  }

  void UpdateInterest() {
    if (watchingMaster) loop->Change(master, Interest());
  }

  void MasterReady(uint32_t events) {
    if (events & (EPOLLHUP | EPOLLERR)) {
      Evaluate();  // the holder left: the master is no longer watched
      if (!watchingMaster) return;
    }
    if (events & EPOLLOUT) Flush();
    if (events & EPOLLIN) FromTerminal();
  }

  // The program's bytes go to the port as far as the writer has room; the
  // rest wait in the pty, which holds the program back.
  void FromTerminal() {
    const std::size_t room = std::min(writer.Room(), kChunk);
    if (room == 0) {
      readingHeld = true;
      UpdateInterest();
      return;
    }
    uint8_t buffer[kChunk];
    const ssize_t n = read(master, buffer, room);
    if (n > 0) {
      writer.Put(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      Evaluate();  // EIO: nobody holds the terminal any more
    }
  }

  void WriterProgressed() {
    if (stopped || !readingHeld || writer.Room() == 0) return;
    readingHeld = false;
    UpdateInterest();
  }

  // On the writer's thread.
  PortWriter::Slice WriteSlice(const uint8_t* data, std::size_t size) {
    DWORD written = 0;
    const BOOL done = WriteFile(open->Handle(), data, static_cast<DWORD>(size), &written, nullptr);
    bytesToPort += written;
    return {written, !done || stopping};
  }

  // Loop: while no program holds the terminal, what the port receives is
  // dropped, as a closed serial device drops it; otherwise at most one
  // buffer waits for the program to read, and the port is not read
  // meanwhile.
  void DeliverFromPort() {
    if (!holding) return;
    if (!serving) {
      holding = false;
      fromPort.clear();
      Release();
      return;
    }
    if (!out.empty()) return;
    holding = false;
    out.swap(fromPort);
    Flush();
  }

  void Flush() {
    while (!out.empty()) {
      const ssize_t put = write(master, out.data(), out.size());
      if (put > 0) {
        bytesFromPort += static_cast<uint64_t>(put);
        out.erase(out.begin(), out.begin() + put);
        continue;
      }
      if (put < 0 && (errno == EAGAIN || errno == EINTR)) break;
      out.clear();  // the terminal is gone; so are the bytes
    }
    if (out.empty() && !holding) Release();
    UpdateInterest();
  }

  // The reader's buffer is through: it may read the port again. Once per
  // buffer, however many looks found it through.
  void Release() {
    if (!owed) return;
    owed = false;
    taken.Set();
  }

  // The port's reader, on its platform thread.
  void ToTerminal() {
    std::vector<uint8_t> buffer(kChunk);
    while (!stopping) {
      DWORD n = 0;
      if (!ReadFile(open->Handle(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) return;
      // The generation the bytes are in hand in, not the one the read began
      // in: a read begun just before a holder came may wait on into its
      // time (only a read already waiting is aborted) and bring its bytes.
      const uint64_t readIn = generation;
      TakeErrors();
      if (n == 0) continue;
      std::vector<uint8_t> data(buffer.begin(), buffer.begin() + n);
      loop->Post([this, readIn, data = std::move(data)]() mutable {
        if (stopped) return;
        if (readIn != generation) data.clear();  // from before the holder came: dropped
        fromPort = std::move(data);
        holding = true;
        owed = true;
        DeliverFromPort();
      });
      taken.Wait();  // the bytes are in the pty, or dropped, or the end came
    }
  }

  // The port's errors by kind, and lost data in the log (at most once a
  // second; a ring overflow raises no event, so each read looks).
  void TakeErrors() {
    DWORD errors = 0;
    if (!ClearCommError(open->Handle(), &errors, nullptr) || errors == 0) return;
    if (errors & CE_OVERRUN) ++overruns;
    if (errors & CE_RXOVER) ++ringOverflows;
    if (errors & CE_RXPARITY) ++parityErrors;
    if (errors & CE_FRAME) ++framingErrors;
    if (errors & CE_BREAK) ++breaks;
    if (!(errors & (CE_OVERRUN | CE_RXOVER))) return;
    ++unloggedLosses;
    const auto now = std::chrono::steady_clock::now();
    if (now < lastLossLog + std::chrono::seconds(1)) return;
    lastLossLog = now;
    Log(LogLevel::Warning, "data lost: the receive ring overflowed or the chip overran (" +
                               std::to_string(unloggedLosses) + (unloggedLosses == 1 ? " report" : " reports") +
                               "; the program reads slower than the line brings data, and no flow control holds "
                               "the far end)");
    unloggedLosses = 0;
  }

  // Loop: the program's settings, when they changed, to the port.
  void CheckSettings() {
    termios settings = {};
    if (tcgetattr(master, &settings) != 0 || !SettingsDiffer(settings, applied)) return;
    applied = settings;
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(open->Handle(), &dcb)) return;
    ApplyTermios(settings, dcb);
    if (SetCommState(open->Handle(), &dcb)) return;
    // The terminal said yes to what the port cannot do: the log says it,
    // and the terminal's speed goes back to the port's, so that a program
    // reading its settings back sees the truth.
    DCB inForce = {};
    inForce.DCBlength = sizeof inForce;
    if (!GetCommState(open->Handle(), &inForce)) return;
    Log(LogLevel::Warning, "the program on the pty asked for " + Refused(dcb, inForce) + "; refused, the port stays at " +
                               std::to_string(inForce.BaudRate) + " baud");
    const speed_t speed = SpeedOfBaud(inForce.BaudRate);
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    if (tcsetattr(master, TCSANOW, &settings) == 0) applied = settings;
  }

  void RemoveLink() {
    if (link.empty()) return;
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) return;
    target[n] = '\0';
    if (path == target) unlink(link.c_str());
  }

  const std::shared_ptr<EventLoop> loop;
  const std::string portName;
  const PtyOptions options;
  std::unique_ptr<OpenPort> open;
  const int master;
  const int notify;  // inotify of the terminal's opens and closes
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> generation{0};  // one more at each holder's arrival
  std::atomic<bool> held{false};
  std::atomic<uint64_t> opens{0};  // times a program took the terminal
  std::atomic<uint64_t> bytesToPort{0};
  std::atomic<uint64_t> bytesFromPort{0};
  std::atomic<uint64_t> overruns{0}, ringOverflows{0}, parityErrors{0}, framingErrors{0}, breaks{0};
  uint64_t unloggedLosses = 0;  // the reader's alone
  std::chrono::steady_clock::time_point lastLossLog{};  // the reader's alone
  PortWriter writer;
  PlatformEvent taken;  // the reader's bytes are through (or the end came)
  std::unique_ptr<PlatformThread> reader;
  // The loop's alone.
  bool stopped = false;
  bool serving = false;  // a program holds the terminal, as last seen
  bool watchingMaster = false;
  bool readingHeld = false;  // the writer had no room: the terminal is not read
  termios applied = {};
  std::vector<uint8_t> out;       // for the terminal, not yet in it
  std::vector<uint8_t> fromPort;  // the reader's bytes, held while `holding`
  bool holding = false;
  bool owed = false;  // the reader waits for its buffer to be through
  EventLoop::TimerId settingsTimer = 0;
};

PtyFrontEnd::PtyFrontEnd(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
PtyFrontEnd::~PtyFrontEnd() = default;

std::unique_ptr<PtyFrontEnd> PtyFrontEnd::Start(const std::string& portName, const std::string& linkPath,
                                                std::string* error, PtyOptions options) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return nullptr;
  };
  std::unique_ptr<OpenPort> open = OpenPort::Open(portName, error);
  if (!open) return nullptr;
  std::string name = portName;
  if (!name.empty() && name.back() == ':') name.pop_back();
  if (options.settings) {
    CommApiPort port(open->Handle());
    std::string refused;
    if (!ApplyStartSettings(port, *options.settings, &refused)) {
      LogTo(options.log, LogLevel::Warning, name + ": the port refused the start setting " + refused);
    }
  }

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) return fail(Errno("cannot make a pseudo-terminal for " + portName));
  char terminalName[PATH_MAX];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, terminalName, sizeof terminalName) != 0) {
    const std::string why = Errno("cannot unlock the pseudo-terminal for " + portName);
    close(master);
    return fail(why);
  }
  const std::string path = terminalName;

  // The terminal starts raw, with the port's settings. Opening the slave
  // once also makes the master report a hang-up whenever no program holds
  // it, which is how the front end tells.
  const int slave = ::open(terminalName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    const std::string why = Errno("cannot open " + path);
    close(master);
    return fail(why);
  }
  termios t = {};
  DCB dcb = {};
  dcb.DCBlength = sizeof dcb;
  if (tcgetattr(slave, &t) == 0 && GetCommState(open->Handle(), &dcb)) {
    TermiosOfDcb(dcb, t);
    tcsetattr(slave, TCSANOW, &t);
  }
  close(slave);

  if (!linkPath.empty()) {
    bool made = symlink(path.c_str(), linkPath.c_str()) == 0;
    if (!made && errno == EEXIST && StaleLink(linkPath, path)) {
      unlink(linkPath.c_str());  // left by a run that was killed: its pty is gone
      made = symlink(path.c_str(), linkPath.c_str()) == 0;
    }
    if (!made) {
      const std::string why = errno == EEXIST ? linkPath + " already exists; it is not replaced"
                                              : Errno("cannot make the link " + linkPath);
      close(master);
      return fail(why);
    }
  }
  std::string loopError;
  std::shared_ptr<EventLoop> loop = EventLoop::Shared(&loopError);
  const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (!loop || notify < 0 || inotify_add_watch(notify, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    const std::string why = !loop ? loopError : Errno("cannot watch " + path);
    if (notify >= 0) close(notify);
    close(master);
    if (!linkPath.empty()) unlink(linkPath.c_str());
    return fail(why);
  }
  auto impl = std::make_unique<Impl>(loop, std::move(open), master, notify, path, linkPath, name, std::move(options));
  std::string startError;
  if (!impl->Begin(&startError)) return fail("cannot serve " + path + ": " + startError);
  return std::unique_ptr<PtyFrontEnd>(new PtyFrontEnd(std::move(impl)));
}

const std::string& PtyFrontEnd::Path() const { return impl->path; }
const std::string& PtyFrontEnd::LinkPath() const { return impl->link; }
ServerStats PtyFrontEnd::Stats() const { return impl->Stats(); }

}  // namespace gateway
