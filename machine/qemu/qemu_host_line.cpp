/*
 * Carries bytes between QEMU's serial socket and a far end: a pseudo-terminal, a TCP client on the
 * loopback address, or QEMU itself. A factory builds the line around its descriptors, then Open
 * adds the wake eventfd and QEMU's socket and starts the thread last. That thread alone moves
 * data, in a poll loop over the buffers toQemu_ and toFar_. A full buffer stops the loop from
 * asking for more input, so the sender's bytes wait in the kernel. The destructor stops the thread
 * before it closes the descriptors.
 */
#include "machine/qemu/qemu_host_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "machine/qemu/telnet.h"

namespace machine::qemu {

namespace {

std::nullptr_t Fail(const std::string& what, std::string* error, int closeFd = -1) {
  // Saved first, because building the message or closing the descriptor may overwrite errno.
  const int failure = errno;
  *error = what + ": " + std::strerror(failure);
  if (closeFd >= 0) close(closeFd);
  return nullptr;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A result of 0 is the end of the stream, not a passing condition, and errno means something only
// when n is negative.
bool Transient(ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR); }

}  // namespace

std::unique_ptr<QemuHostLine> QemuHostLine::Pty(QemuUart& qemu, std::string* error) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Fail("no pseudo-terminal", error);
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    return Fail("cannot set up a pseudo-terminal", error, master);
  }
  // The line keeps its own slave end open, so the master does not report a hangup whenever no
  // other program has the terminal open.
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return Fail(std::string("cannot open ") + name, error, master);
  termios tio{};
  if (tcgetattr(slave, &tio) == 0) {
    // Raw mode stops the terminal from echoing QEMU's output back as input and from translating
    // line ends or control characters.
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
  }
  return Opened(std::unique_ptr<QemuHostLine>(new QemuHostLine(master, -1, slave, name)), qemu, error);
}

std::unique_ptr<QemuHostLine> QemuHostLine::Listen(QemuUart& qemu, std::uint16_t port, std::string* error) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("no socket to listen on " + where, error);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail("cannot listen on " + where, error, fd);
  }
  if (listen(fd, 1) != 0) return Fail("cannot listen on " + where, error, fd);
  // With port 0 the kernel picks a free port, so the address is read back and the line reports the
  // real number.
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Fail("no address for the listener on " + where, error, fd);
  }
  return Opened(std::unique_ptr<QemuHostLine>(
                    new QemuHostLine(-1, fd, -1, "127.0.0.1:" + std::to_string(ntohs(address.sin_port)))),
                qemu, error);
}

std::unique_ptr<QemuHostLine> QemuHostLine::Loopback(QemuUart& qemu, std::string* error) {
  return Opened(std::unique_ptr<QemuHostLine>(new QemuHostLine(-1, -1, -1, "")), qemu, error);
}

// On failure the unique_ptr destroys the line, and its destructor closes whatever descriptors it
// had gathered.
std::unique_ptr<QemuHostLine> QemuHostLine::Opened(std::unique_ptr<QemuHostLine> line, QemuUart& qemu,
                                                   std::string* error) {
  return line->Open(qemu, error) ? std::move(line) : nullptr;
}

QemuHostLine::QemuHostLine(int farFd, int listenFd, int slaveFd, std::string address)
    : farFd_(farFd), listenFd_(listenFd), slaveFd_(slaveFd), address_(std::move(address)) {}

bool QemuHostLine::Open(QemuUart& qemu, std::string* error) {
  // Made before QEMU's socket is taken, so a failure here leaves that socket unclaimed.
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    Fail("no eventfd for QEMU's line", error);
    return false;
  }
  qemuFd_ = qemu.TakeLineSocket();
  if (qemuFd_ < 0) {
    *error = "QEMU's serial socket is connected elsewhere already";
    return false;
  }
  for (int fd : {qemuFd_, farFd_, listenFd_}) {
    if (fd >= 0) SetNonBlocking(fd);
  }
  try {
    // Run reads the descriptors without a lock, so they must all be in place by now. If the start
    // throws, thread_ stays unjoinable and the destructor skips the join.
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& failure) {
    *error = std::string("cannot start the thread of QEMU's line: ") + failure.what();
    return false;
  }
  return true;
}

QemuHostLine::~QemuHostLine() {
  if (thread_.joinable()) {
    // Set before the write, so the woken thread finds it true. The loops poll with no timeout, and
    // without the write an idle line would never end.
    stop_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {qemuFd_, farFd_, listenFd_, slaveFd_, wakeFd_}) {
    if (fd >= 0) close(fd);
  }
}

// Answers false only at the end of the stream or on a lasting error. The limit is tested before
// the read, so one call may carry the buffer past it by up to a whole read.
bool QemuHostLine::Pull(int fd, std::vector<std::uint8_t>& into, bool escape) {
  if (into.size() >= kBufferLimit) return true;
  std::uint8_t buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return Transient(n);
  for (ssize_t i = 0; i < n; ++i) {
    if (escape) {
      AppendTelnetData(buffer[i], into);
    } else {
      into.push_back(buffer[i]);
    }
  }
  return true;
}

bool QemuHostLine::Push(int fd, std::vector<std::uint8_t>& from) {
  if (from.empty()) return true;
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
  // process. A pty master is no socket, so it fails with ENOTSOCK and is written to below.
  const ssize_t n = send(fd, from.data(), from.size(), MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) {
    const ssize_t w = write(fd, from.data(), from.size());
    if (w > 0) from.erase(from.begin(), from.begin() + w);
    return w >= 0 || Transient(w);
  }
  // Only the accepted part leaves the buffer: of 100 bytes with 60 sent, 40 wait for the next
  // POLLOUT.
  if (n > 0) from.erase(from.begin(), from.begin() + n);
  return n >= 0 || Transient(n);
}

void QemuHostLine::DropFar() {
  // A pty master stays (the far end may reopen the terminal); a connection
  // closes and the next one is awaited.
  if (listenFd_ < 0) {
    toFar_.clear();
    return;
  }
  close(farFd_);
  farFd_ = -1;
  // The next client must not receive output meant for the last one. Bytes already in toQemu_ stay
  // and still reach QEMU.
  toFar_.clear();
}

void QemuHostLine::Run() {
  if (farFd_ < 0 && listenFd_ < 0) {
    RunLoopback();
    return;
  }
  bool qemuOpen = true;
  while (!stop_) {
    // poll skips negative descriptors and leaves their revents 0, so each slot keeps its meaning
    // when an end is absent.
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {qemuOpen ? qemuFd_ : -1, 0, 0}, {-1, 0, 0}};
    if (qemuOpen) {
      // What QEMU sends waits in its socket while the far end is away.
      if (farFd_ >= 0 && toFar_.size() < kBufferLimit) fds[1].events |= POLLIN;
      if (!toQemu_.empty()) fds[1].events |= POLLOUT;
    }
    if (farFd_ >= 0) {
      fds[2] = {farFd_, 0, 0};
      if (toQemu_.size() < kBufferLimit) fds[2].events |= POLLIN;
      if (!toFar_.empty()) fds[2].events |= POLLOUT;
    } else {
      fds[2] = {listenFd_, POLLIN, 0};
    }
    const int polled = poll(fds, 3, -1);
    // After EINTR the revents are still 0 from the initialiser, so the rest of the round does
    // nothing.
    if (polled < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      // Reading resets the eventfd's counter; otherwise every later poll would return at once.
      std::uint64_t drained;
      [[maybe_unused]] ssize_t n = read(wakeFd_, &drained, sizeof drained);
    }
    if (farFd_ < 0) {
      if (fds[2].revents & POLLIN) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) farFd_ = fd;
      }
      // Slot 2 described the listener in this round, so its events must not be taken for the new
      // connection's.
      continue;
    }
    // POLLHUP and POLLERR arrive unasked, and the read then finds out whether the stream has
    // ended.
    if (qemuOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !Pull(qemuFd_, toFar_, false)) qemuOpen = false;
    if (qemuOpen && (fds[1].revents & POLLOUT) && !Push(qemuFd_, toQemu_)) qemuOpen = false;
    // Nothing drains this buffer once QEMU is gone. Emptying it keeps the far end's input being
    // read and thrown away instead of stalling at the limit.
    if (!qemuOpen) toQemu_.clear();
    const short far = fds[2].revents;
    bool farGone = false;
    if (far & POLLIN) farGone = !Pull(farFd_, toQemu_, true);
    if (!farGone && (far & POLLOUT)) farGone = !Push(farFd_, toFar_);
    // When input is pending with the hangup, Pull reads it first. A bare hangup drops a TCP client
    // but not a pty.
    if (!farGone && (far & (POLLHUP | POLLERR)) && !(far & POLLIN)) farGone = listenFd_ >= 0;
    if (farGone) DropFar();
  }
}

// One buffer serves both directions: what QEMU sends is queued in toQemu_ and pushed back to it.
// Once QEMU closes, its slot becomes -1 and the loop sleeps until the destructor wakes it.
void QemuHostLine::RunLoopback() {
  bool open = true;
  while (!stop_) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {open ? qemuFd_ : -1, 0, 0}};
    if (toQemu_.size() < kBufferLimit) fds[1].events |= POLLIN;
    if (!toQemu_.empty()) fds[1].events |= POLLOUT;
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t drained;
      [[maybe_unused]] ssize_t n = read(wakeFd_, &drained, sizeof drained);
    }
    if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !Pull(qemuFd_, toQemu_, true)) open = false;
    if (open && (fds[1].revents & POLLOUT) && !Push(qemuFd_, toQemu_)) open = false;
  }
}

}  // namespace machine::qemu
