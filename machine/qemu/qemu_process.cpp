#include "machine/qemu/qemu_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "machine/machine_log.h"

extern char** environ;

namespace machine::qemu {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kFirmwareSize = 64 * 1024;
// cli; hlt; jmp back to the hlt: at the reset vector, so the CPU idles and
// the virtual clock runs in real time.
constexpr unsigned char kHaltLoop[] = {0xFA, 0xF4, 0xEB, 0xFD};
constexpr std::size_t kResetVector = kFirmwareSize - 16;
// What QEMU's telnet chardev sends as a connection opens: WILL ECHO,
// WILL SUPPRESS-GO-AHEAD, WILL BINARY, DO BINARY.
constexpr unsigned char kTelnetGreeting[] = {0xFF, 0xFB, 0x01, 0xFF, 0xFB, 0x03,
                                             0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00};
constexpr int kStartSeconds = 20;
constexpr char kFolderPrefix[] = "qemu-uart-";
const char* const kFiles[] = {"/qtest.sock", "/serial.sock", "/firmware.bin", "/stderr.log"};
// Room for "/qtest.sock" within a socket address.
constexpr std::size_t kLongestBase = 64;

std::string Errno(int error) { return std::strerror(error); }

std::string TemporaryBase() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/' && std::strlen(tmpdir) <= kLongestBase) return tmpdir;
  return "/tmp";
}

// Folders of runs killed while their QEMU was starting: ours by owner and
// name, their process gone.
void RemoveStaleFolders(const std::string& base) {
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(kFolderPrefix, 0) != 0) continue;
    const long owner = std::strtol(name.c_str() + std::strlen(kFolderPrefix), nullptr, 10);
    if (owner <= 0 || kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
    const std::string path = base + "/" + name;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != getuid()) continue;
    for (const char* file : kFiles) unlink((path + file).c_str());
    rmdir(path.c_str());
  }
  closedir(dir);
}

// A descriptor above the standard three, so the child's dup2 onto them
// never meets one of its own sources.
int AboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

// The executable as execve takes it: a name without a slash is looked up
// on PATH here, before the fork, where the lookup may allocate.
bool Resolve(const std::string& executable, std::string* path, std::string* error) {
  if (executable.find('/') != std::string::npos) {
    *path = executable;
    return true;
  }
  const char* search = std::getenv("PATH");
  std::string dirs = search != nullptr ? search : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + executable;
    if (access(candidate.c_str(), X_OK) == 0) {
      *path = candidate;
      return true;
    }
    start = end + 1;
  }
  *error = "cannot run " + executable + ": not found on PATH (" + dirs + ")";
  return false;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::unique_ptr<QemuProcess> QemuProcess::Start(const std::string& executable, std::string* error) {
  std::unique_ptr<QemuProcess> process(new QemuProcess);
  if (!process->MakeFolder(error) || !process->Spawn(executable, error) ||
      !process->ConnectWithin(process->dir_ + "/qtest.sock", kStartSeconds, &process->qtestFd_, error) ||
      !process->ConnectWithin(process->dir_ + "/serial.sock", kStartSeconds, &process->serialFd_, error) ||
      !process->ReadTelnetGreeting(process->serialFd_, error)) {
    return nullptr;  // the destructor stops what was started
  }
  // QEMU holds every file now: its sockets are connected and, the machine
  // running, its firmware is loaded.
  process->RemoveFolder();
  return process;
}

QemuProcess::~QemuProcess() { Stop(); }

// The caller owns the descriptor from here on. Setting the field to -1 keeps Stop from closing it.
int QemuProcess::TakeQtestSocket() {
  const int fd = qtestFd_;
  qtestFd_ = -1;
  return fd;
}

int QemuProcess::TakeSerialSocket() {
  const int fd = serialFd_;
  serialFd_ = -1;
  return fd;
}

bool QemuProcess::MakeFolder(std::string* error) {
  const std::string base = TemporaryBase();
  RemoveStaleFolders(base);
  std::string pattern = base + "/" + kFolderPrefix + std::to_string(getpid()) + "-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    *error = "no temporary folder for QEMU in " + base + ": " + Errno(errno);
    return false;
  }
  dir_ = pattern;
  return true;
}

bool QemuProcess::Spawn(const std::string& executable, std::string* error) {
  std::string path;
  if (!Resolve(executable, &path, error)) return false;
  const std::string firmware = dir_ + "/firmware.bin";
  {
    std::vector<char> image(kFirmwareSize, 0);
    std::memcpy(image.data() + kResetVector, kHaltLoop, sizeof kHaltLoop);
    const int fd = open(firmware.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
    const int failure = errno;
    if (fd >= 0) close(fd);
    if (!written) {
      *error = "cannot write QEMU's firmware image " + firmware + ": " + Errno(failure);
      return false;
    }
  }
  const std::string log = dir_ + "/stderr.log";
  logFd_ = AboveStandard(open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (logFd_ < 0) {
    *error = "cannot make QEMU's log " + log + ": " + Errno(errno);
    return false;
  }
  unlink(log.c_str());  // read back through logFd_ only
  int in = AboveStandard(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int out = AboveStandard(open("/dev/null", O_WRONLY | O_CLOEXEC));
  // Carries execve's errno back; closes unread when the exec succeeds.
  int execFailed[2] = {-1, -1};
  if (in < 0 || out < 0 || pipe2(execFailed, O_CLOEXEC) != 0) {
    *error = "cannot start " + executable + ": " + Errno(errno);
    CloseIfOpen(in);
    CloseIfOpen(out);
    return false;
  }
  execFailed[1] = AboveStandard(execFailed[1]);
  const std::vector<std::string> args = {
      path, "-machine", "pc,pit=off", "-accel", "tcg", "-bios", firmware,
      "-qtest", "unix:" + dir_ + "/qtest.sock,server=on,wait=off", "-qtest-log", "none",
      "-display", "none", "-nodefaults", "-monitor", "none",
      "-chardev", "socket,id=line,path=" + dir_ + "/serial.sock,server=on,wait=off,telnet=on",
      "-serial", "chardev:line"};
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  // No handler of ours may run in the child between fork and exec.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec. QEMU starts with
    // the default dispositions and no signal blocked: comhost blocks the
    // stop signals in every thread and ignores SIGPIPE, which an exec keeps.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Our death (or the starting thread's) kills QEMU; if we died before
    // this took hold, the child has been handed to another parent already.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(logFd_, STDERR_FILENO) < 0) _exit(127);
    // Nothing else of ours (sockets, ptys, listeners) lives on in QEMU.
    const unsigned keep = static_cast<unsigned>(execFailed[1]);
    if (keep > 3) close_range(3, keep - 1, 0);
    close_range(keep + 1, ~0U, 0);
    execve(path.c_str(), argv.data(), environ);
    const int failure = errno;
    [[maybe_unused]] ssize_t n = write(execFailed[1], &failure, sizeof failure);
    _exit(127);
  }
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  close(in);
  close(out);
  close(execFailed[1]);
  if (child < 0) {
    close(execFailed[0]);
    *error = "cannot start " + executable + ": " + Errno(forkError);
    return false;
  }
  pid_ = child;
  int failure = 0;
  ssize_t n;
  do {
    n = read(execFailed[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  close(execFailed[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    *error = "cannot run " + path + ": " + Errno(failure);
    return false;
  }
  return true;
}

bool QemuProcess::ConnectWithin(const std::string& path, int seconds, int* fd, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *error = "socket path too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
  while (true) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = Failure("QEMU exited while starting");
      return false;
    }
    const int candidate = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (candidate < 0) {
      *error = "socket for " + path + ": " + Errno(errno);
      return false;
    }
    if (connect(candidate, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      *fd = candidate;
      unlink(path.c_str());  // connected once, never again
      return true;
    }
    close(candidate);
    if (SteadyClock::now() > deadline) {
      *error = Failure("QEMU did not open " + path + " within " + std::to_string(seconds) + " s");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool QemuProcess::ReadTelnetGreeting(int fd, std::string* error) {
  // Until QEMU has sent it the chardev counts as not connected and drops
  // what the UART transmits.
  std::size_t got = 0;
  unsigned char buffer[sizeof kTelnetGreeting];
  const auto deadline = SteadyClock::now() + std::chrono::seconds(kStartSeconds);
  while (got < sizeof buffer) {
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count());
    if (left <= 0 || poll(&p, 1, left) <= 0) {
      *error = Failure("QEMU's serial socket stayed silent for " + std::to_string(kStartSeconds) + " s");
      return false;
    }
    const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n <= 0) {
      *error = Failure("QEMU closed its serial socket");
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  if (std::memcmp(buffer, kTelnetGreeting, sizeof buffer) != 0) {
    *error = "QEMU's serial socket did not greet as a telnet chardev";
    return false;
  }
  return true;
}

std::string QemuProcess::Failure(const std::string& what) const {
  std::string text;
  char buffer[4096];
  off_t at = 0;
  ssize_t n;
  while (logFd_ >= 0 && (n = pread(logFd_, buffer, sizeof buffer, at)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  std::string last;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) last = text.substr(start, end - start);
    start = end + 1;
  }
  return last.empty() ? what : what + ": " + last;
}

void QemuProcess::RemoveFolder() {
  if (dir_.empty()) return;
  for (const char* name : kFiles) unlink((dir_ + name).c_str());
  rmdir(dir_.c_str());
  dir_.clear();
}

void QemuProcess::Stop() {
  CloseIfOpen(qtestFd_);
  CloseIfOpen(serialFd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = SteadyClock::now() + kTermBound;
    bool ended = false;
    while (!ended && SteadyClock::now() < deadline) {
      const pid_t reaped = waitpid(pid_, nullptr, WNOHANG);
      ended = reaped == pid_ || (reaped < 0 && errno == ECHILD);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      LogLine("QEMU (process " + std::to_string(pid_) + ") did not end within " +
              std::to_string(kTermBound.count()) + " s of SIGTERM; killed");
    }
    pid_ = -1;
  }
  RemoveFolder();
  CloseIfOpen(logFd_);
}

}  // namespace machine::qemu
