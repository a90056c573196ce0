#include "gateway/pty_front_end.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "gateway/comm_api_port.h"
#include "gateway/open_port.h"
#include "gateway/termios_settings.h"

namespace gateway {
namespace {

constexpr std::size_t kChunk = 4096;
// How often the terminal's settings and its holder are looked at: a change
// reaches the port within two of these.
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

class PtyFrontEnd::Impl {
 public:
  Impl(std::unique_ptr<OpenPort> open, int master, std::string path, std::string link, std::string portName,
       PtyOptions options)
      : path(std::move(path)), link(std::move(link)), portName(std::move(portName)), options(std::move(options)),
        open(std::move(open)), master(master) {
    tcgetattr(master, &applied);
    HangUp();  // nobody holds the terminal yet
    fromTerminal = std::thread([this] { FromTerminal(); });
    toTerminal = std::thread([this] { ToTerminal(); });
    settings = std::thread([this] { WatchSettings(); });
  }

  ~Impl() {
    stopping = true;
    open->Close();
    fromTerminal.join();
    toTerminal.join();
    settings.join();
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
  void TakeUp() {
    PurgeComm(open->Handle(), PURGE_RXCLEAR);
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

  void FromTerminal() {
    std::vector<uint8_t> buffer(kChunk);
    while (!stopping) {
      pollfd p = {master, POLLIN, 0};
      const int ready = poll(&p, 1, kPollMs);
      if (ready <= 0) continue;
      if (!Held()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        continue;
      }
      const ssize_t n = read(master, buffer.data(), buffer.size());
      if (n <= 0) continue;
      const uint8_t* data = buffer.data();
      std::size_t left = static_cast<std::size_t>(n);
      while (left > 0 && !stopping) {
        DWORD written = 0;
        const BOOL done = WriteFile(open->Handle(), data, static_cast<DWORD>(left), &written, nullptr);
        bytesToPort += written;
        data += written;
        left -= written;
        if (!done) return;
      }
    }
  }

  // While no program holds the terminal, what the port receives is dropped,
  // as a closed serial device drops it; otherwise at most one buffer waits
  // for the program to read, and the port is not read meanwhile.
  void ToTerminal() {
    std::vector<uint8_t> buffer(kChunk);
    while (!stopping) {
      DWORD n = 0;
      if (!ReadFile(open->Handle(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) return;
      TakeErrors();
      std::size_t done = 0;
      while (done < n && !stopping && serving && Held()) {
        const ssize_t put = write(master, buffer.data() + done, n - done);
        if (put > 0) {
          done += static_cast<std::size_t>(put);
          bytesFromPort += static_cast<uint64_t>(put);
          continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) break;
        pollfd p = {master, POLLOUT, 0};
        poll(&p, 1, kPollMs);
      }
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

  void WatchSettings() {
    while (!stopping) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      const bool now = Held();
      if (now != serving) {
        if (now) {
          TakeUp();
          Log(LogLevel::Info, "a program opened the pty " + path + "; DTR and RTS raised");
        } else {
          HangUp();
          Log(LogLevel::Info, "the pty " + path + " was closed; DTR and RTS dropped");
        }
        serving = now;
      }
      if (!now) continue;  // settings are the next holder's to make
      termios settings = {};
      if (tcgetattr(master, &settings) != 0 || !SettingsDiffer(settings, applied)) continue;
      applied = settings;
      DCB dcb = {};
      dcb.DCBlength = sizeof dcb;
      if (!GetCommState(open->Handle(), &dcb)) continue;
      ApplyTermios(settings, dcb);
      if (SetCommState(open->Handle(), &dcb)) continue;
      // The terminal said yes to what the port cannot do: the log says it,
      // and the terminal's speed goes back to the port's, so that a program
      // reading its settings back sees the truth.
      DCB inForce = {};
      inForce.DCBlength = sizeof inForce;
      if (!GetCommState(open->Handle(), &inForce)) continue;
      Log(LogLevel::Warning, "the program on the pty asked for " + Refused(dcb, inForce) + "; refused, the port stays at " +
                                 std::to_string(inForce.BaudRate) + " baud");
      const speed_t speed = SpeedOfBaud(inForce.BaudRate);
      cfsetispeed(&settings, speed);
      cfsetospeed(&settings, speed);
      if (tcsetattr(master, TCSANOW, &settings) == 0) applied = settings;
    }
  }

  void RemoveLink() {
    if (link.empty()) return;
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) return;
    target[n] = '\0';
    if (path == target) unlink(link.c_str());
  }

  const std::string portName;
  const PtyOptions options;
  std::unique_ptr<OpenPort> open;
  const int master;
  std::atomic<bool> serving{false};  // a program holds the terminal, as the settings thread last saw
  termios applied = {};  // the settings thread's alone
  std::atomic<bool> stopping{false};
  std::atomic<bool> held{false};
  std::atomic<uint64_t> opens{0};  // times a program took the terminal
  std::atomic<uint64_t> bytesToPort{0};
  std::atomic<uint64_t> bytesFromPort{0};
  std::atomic<uint64_t> overruns{0}, ringOverflows{0}, parityErrors{0}, framingErrors{0}, breaks{0};
  uint64_t unloggedLosses = 0;  // the reader's alone
  std::chrono::steady_clock::time_point lastLossLog{};  // the reader's alone
  std::thread fromTerminal, toTerminal, settings;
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
  return std::unique_ptr<PtyFrontEnd>(
      new PtyFrontEnd(std::make_unique<Impl>(std::move(open), master, path, linkPath, name, std::move(options))));
}

const std::string& PtyFrontEnd::Path() const { return impl->path; }
const std::string& PtyFrontEnd::LinkPath() const { return impl->link; }
ServerStats PtyFrontEnd::Stats() const { return impl->Stats(); }

}  // namespace gateway
