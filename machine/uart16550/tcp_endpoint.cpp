/*
 * Opens the TCP side of a UART line in one of three ways and hands it to a HostLink, which the
 * endpoint then owns. Listen, Connect and Dial each parse the address first, fill
 * HostLink::Options and finish in Open, which starts the link or reports why it could not. Listen
 * and Connect make their socket here and pass its descriptor in the options; Dial passes a
 * callback that makes a new socket for each attempt. Until Open succeeds, a failure on the way
 * closes the descriptor: Fail does so before Open is reached, and Open does so itself.
 */
#include "machine/uart16550/tcp_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace machine::uart16550 {

namespace {

// "127.0.0.1:4000".
std::string Where(const std::string& address, std::uint16_t port) { return address + ":" + std::to_string(port); }

// False with *error for an address that is not a dotted IPv4 one.
bool ParseAddress(const std::string& address, std::uint16_t port, sockaddr_in* sa, std::string* error) {
  *sa = sockaddr_in{};
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  // inet_pton takes dotted decimal only and does no name lookup, so "localhost" fails here as a
  // malformed address does.
  if (inet_pton(AF_INET, address.c_str(), &sa->sin_addr) != 1) {
    *error = "\"" + address + "\" is not an IPv4 address (such as 127.0.0.1)";
    return false;
  }
  return true;
}

// `what` failed: *error tells it with errno's text, and `fd` is closed.
std::nullptr_t Fail(const std::string& where, const char* what, int fd, std::string* error) {
  // Saved before anything else, because building the text or closing the descriptor may overwrite
  // errno.
  const int failure = errno;
  *error = where + ": " + what + ": " + std::strerror(failure);
  // A negative fd means that socket() itself failed and there is nothing to close.
  if (fd >= 0) close(fd);
  // The nullptr_t result converts to the null unique_ptr of each factory, so a caller can fail in
  // one return statement.
  return nullptr;
}

// "0.25 s", "5 s".
std::string Seconds(std::chrono::milliseconds wait) {
  char text[32];
  // %g drops trailing zeros: 1500 ms gives "1.5 s".
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(wait.count()) / 1000.0);
  return text;
}

}  // namespace

std::unique_ptr<TcpEndpoint> TcpEndpoint::Listen(Uart16550Model& uart, const std::string& address,
                                                 std::uint16_t port, std::string* error) {
  // The empty Log tests false in the full overload, so refused connections are not reported.
  return Listen(uart, address, port, std::string(), Log(), error);
}

std::unique_ptr<TcpEndpoint> TcpEndpoint::Listen(Uart16550Model& uart, const std::string& address,
                                                 std::uint16_t port, const std::string& lineName, Log log,
                                                 std::string* error) {
  const std::string where = "cannot listen on " + Where(address, port);
  sockaddr_in sa;
  std::string why;
  if (!ParseAddress(address, port, &sa, &why)) {
    *error = where + ": " + why;
    return nullptr;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(where, "socket", -1, error);
  // Lets bind succeed while connections of an earlier listener on this port are still in
  // TIME_WAIT. The result is not checked: bind reports a port that cannot be had.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return Fail(where, "bind", fd, error);
  if (listen(fd, 1) != 0) return Fail(where, "listen", fd, error);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // With port 0 the kernel chooses the port at bind, so the real number must be read back for
  // Port().
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Fail(where, "getsockname", fd, error);
  }
  HostLink::Options options;
  options.listenFd = fd;
  options.onEndOfFile = HostLink::OnEndOfFile::kCloseAndAccept;
  if (log) {
    // Captures copies, since the link calls this long after Listen and its reference parameters
    // are gone.
    options.refused = [lineName, log](const std::string& peer) {
      log(lineName + ": a second far device from " + peer + " refused: the line already carries one");
    };
  }
  return Open(uart, options, ntohs(bound.sin_port), where, error);
}

std::unique_ptr<TcpEndpoint> TcpEndpoint::Connect(Uart16550Model& uart, const std::string& address,
                                                  std::uint16_t port, std::string* error) {
  const std::string where = "cannot connect to " + Where(address, port);
  sockaddr_in sa;
  std::string why;
  if (!ParseAddress(address, port, &sa, &why)) {
    *error = where + ": " + why;
    return nullptr;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(where, "socket", -1, error);
  // The socket is blocking, so this waits until the connection stands or has failed, and the
  // caller gets the reason.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return Fail(where, "connect", fd, error);
  const int on = 1;
  // Turns off Nagle's algorithm, so that a few bytes go out without waiting for earlier ones to be
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  HostLink::Options options;
  options.dataFd = fd;
  options.onEndOfFile = HostLink::OnEndOfFile::kClose;
  return Open(uart, options, port, where, error);
}

std::unique_ptr<TcpEndpoint> TcpEndpoint::Dial(Uart16550Model& uart, const std::string& address, std::uint16_t port,
                                               const std::string& lineName, Log log, std::string* error) {
  const std::string where = "cannot dial " + Where(address, port);
  sockaddr_in sa;
  std::string why;
  if (!ParseAddress(address, port, &sa, &why)) {
    *error = where + ": " + why;
    return nullptr;
  }
  const std::string far = lineName + ": far device at " + Where(address, port);
  HostLink::Options options;
  options.onEndOfFile = HostLink::OnEndOfFile::kRedial;
  // Runs once per attempt, after Dial may have returned: the address is captured by value, and
  // this error is the callback's own parameter, not Dial's.
  options.redial.dial = [sa](std::string* error) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      *error = std::string("socket: ") + std::strerror(errno);
      return -1;
    }
    // On a non-blocking socket EINPROGRESS is the normal answer, so the descriptor returned may
    // still be connecting. Other errors end the attempt with -1.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
      *error = std::strerror(errno);
      close(fd);
      return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  };
  if (log) {
    options.redial.connected = [far, log] { log(far + " connected"); };
    options.redial.lost = [far, log](std::chrono::milliseconds dialIn) {
      log(far + " gone; dialling again " + (dialIn.count() == 0 ? std::string("at once") : "in " + Seconds(dialIn)));
    };
    options.redial.unreachable = [far, log](const std::string& error, std::chrono::milliseconds retryIn) {
      log(far + " not reachable (" + error + "), retrying in " + Seconds(retryIn));
    };
  }
  return Open(uart, options, port, where, error);
}

std::unique_ptr<TcpEndpoint> TcpEndpoint::Open(Uart16550Model& uart, const HostLink::Options& options,
                                               std::uint16_t port, const std::string& where, std::string* error) {
  std::string why;
  std::unique_ptr<HostLink> link = HostLink::Open(uart, options, &why);
  if (link == nullptr) {
    // The factories do not look at their descriptor again after calling Open, so it must be closed
    // here when no link has been made.
    if (options.dataFd >= 0) close(options.dataFd);
    if (options.listenFd >= 0) close(options.listenFd);
    *error = where + ": " + why;
    return nullptr;
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<TcpEndpoint>(new TcpEndpoint(port, std::move(link)));
}

TcpEndpoint::TcpEndpoint(std::uint16_t port, std::unique_ptr<HostLink> link) : port_(port), link_(std::move(link)) {}

TcpEndpoint::~TcpEndpoint() = default;

}  // namespace machine::uart16550
