/*
 * Starts QEMU in a temporary folder and delivers two connected sockets, one for qtest and one for
 * the serial line. The constructor writes the firmware, spawns the process, connects to each
 * socket in turn and reads the telnet greeting. A failure on the way goes through Stop, the same
 * cleanup the destructor uses. pid_, the two descriptors and dir_ record what is still held, and
 * each is reset once released, so Stop can run at whatever stage was reached.
 */
#include "machine/qemu/qemu_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace machine::qemu {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kFirmwareSize = 64 * 1024;
// cli; hlt; jmp back to the hlt: at the reset vector, so the CPU idles and
// the virtual clock runs in real time.
constexpr unsigned char kHaltLoop[] = {0xFA, 0xF4, 0xEB, 0xFD};
// An x86 CPU starts 16 bytes below the top of the address space, where the end of the firmware is
// mapped. In this image that is offset 65,536 - 16 = 65,520.
constexpr std::size_t kResetVector = kFirmwareSize - 16;
// What QEMU's telnet chardev sends as a connection opens: WILL ECHO,
// WILL SUPPRESS-GO-AHEAD, WILL BINARY, DO BINARY.
constexpr unsigned char kTelnetGreeting[] = {0xFF, 0xFB, 0x01, 0xFF, 0xFB, 0x03,
                                             0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00};
// Applies separately to each of the three waits, the two connections and the greeting, so a start
// may take nearly 60 seconds before it fails.
constexpr int kStartSeconds = 20;

std::string Errno(int error) { return std::strerror(error); }

}  // namespace

QemuProcess::QemuProcess(const std::string& executable) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/qemu-uart-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder for QEMU: " + Errno(errno));
  dir_ = pattern;
  try {
    Spawn(executable);
    qtestFd_ = ConnectWithin(dir_ + "/qtest.sock", kStartSeconds);
    serialFd_ = ConnectWithin(dir_ + "/serial.sock", kStartSeconds);
    ReadTelnetGreeting(serialFd_);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the process, sockets and folder
    // are released here.
    Stop();
    throw;
  }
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

void QemuProcess::Spawn(const std::string& executable) {
  const std::string firmware = dir_ + "/firmware.bin";
  {
    // The enclosing scope closes the file, so the image is completely written out before QEMU
    // opens it.
    std::vector<char> image(kFirmwareSize, 0);
    std::memcpy(image.data() + kResetVector, kHaltLoop, sizeof kHaltLoop);
    std::ofstream out(firmware, std::ios::binary);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    if (!out) throw std::runtime_error("cannot write QEMU's firmware image " + firmware);
  }
  // QEMU is the server on both sockets, and wait=off lets it start with no client, as we connect
  // only afterwards and one at a time.
  const std::vector<std::string> args = {
      executable, "-machine", "pc,pit=off", "-accel", "tcg", "-bios", firmware,
      "-qtest", "unix:" + dir_ + "/qtest.sock,server=on,wait=off", "-qtest-log", "none",
      "-display", "none", "-nodefaults", "-monitor", "none",
      "-chardev", "socket,id=line,path=" + dir_ + "/serial.sock,server=on,wait=off,telnet=on",
      "-serial", "chardev:line"};
  std::vector<char*> argv;
  // The pointers lead into args, which must stay unchanged until the spawn has returned.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  const std::string log = dir_ + "/stderr.log";
  // Failure reads this log to give the reason QEMU printed.
  posix_spawn_file_actions_addopen(&files, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Nothing else of ours (sockets, ptys, listeners) lives on in QEMU.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  const int failed = posix_spawnp(&pid_, executable.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  // posix_spawnp returns the error number instead of setting errno. The process id is unspecified
  // then, so it is reset lest Stop signal a stranger.
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot run " + executable + ": " + Errno(failed));
  }
}

// Retries every 10 ms, since QEMU needs time to create the socket. Looking for an exit first
// reports a bad start at once instead of after the full wait.
int QemuProcess::ConnectWithin(const std::string& path, int seconds) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating null is copied too, so a path exactly as long as the field is refused: with
  // Linux's 108 bytes, 107 characters is the longest.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
  while (true) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the process, and its id may be reused, so Stop must not signal it.
      pid_ = -1;
      throw std::runtime_error(Failure("QEMU exited while starting"));
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + Errno(errno));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    // Each try gets a new socket, as the state of one after a failed connect is unspecified.
    close(fd);
    if (SteadyClock::now() > deadline) throw std::runtime_error(Failure("QEMU did not open " + path));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void QemuProcess::ReadTelnetGreeting(int fd) {
  // Until QEMU has sent it the chardev counts as not connected and drops
  // what the UART transmits.
  std::size_t got = 0;
  unsigned char buffer[sizeof kTelnetGreeting];
  const auto deadline = SteadyClock::now() + std::chrono::seconds(kStartSeconds);
  // A stream may deliver the 12 bytes in pieces. Each read asks only for those missing, so serial
  // data after the greeting stays in the socket for its later owner.
  while (got < sizeof buffer) {
    pollfd p{fd, POLLIN, 0};
    // Recomputed each round, so a slow trickle of bytes cannot extend the deadline.
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count());
    if (left <= 0 || poll(&p, 1, left) <= 0) throw std::runtime_error(Failure("QEMU's serial socket stayed silent"));
    const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n <= 0) throw std::runtime_error(Failure("QEMU closed its serial socket"));
    got += static_cast<std::size_t>(n);
  }
  if (std::memcmp(buffer, kTelnetGreeting, sizeof buffer) != 0) {
    throw std::runtime_error("QEMU's serial socket did not greet as a telnet chardev");
  }
}

// Appends the last non-empty line of QEMU's stderr; with an empty or unreadable log the message
// stands alone.
std::string QemuProcess::Failure(const std::string& what) const {
  std::ifstream log(dir_ + "/stderr.log");
  std::string line, last;
  while (std::getline(log, line)) {
    if (!line.empty()) last = line;
  }
  return last.empty() ? what : what + ": " + last;
}

void QemuProcess::Stop() {
  if (qtestFd_ >= 0) close(qtestFd_);
  if (serialFd_ >= 0) close(serialFd_);
  qtestFd_ = serialFd_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    int status = 0;
    // A result of 0 means the process is still running. It gets 5 seconds to act on SIGTERM; after
    // SIGKILL the wait blocks, so that no zombie remains.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (SteadyClock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    // rmdir removes only an empty folder, so a new file placed there needs its name in this list.
    // Names not created yet just make unlink fail, which is ignored.
    for (const char* name : {"/qtest.sock", "/serial.sock", "/firmware.bin", "/stderr.log"}) {
      unlink((dir_ + name).c_str());
    }
    rmdir(dir_.c_str());
    dir_.clear();
  }
}

}  // namespace machine::qemu
