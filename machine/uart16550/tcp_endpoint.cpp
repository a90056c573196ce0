#include "machine/uart16550/tcp_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace machine::uart16550 {

namespace {

[[noreturn]] void Fail(int fd, const char* what) {
  const int error = errno;
  if (fd >= 0) close(fd);
  throw std::system_error(error, std::generic_category(), what);
}

sockaddr_in Address(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    errno = EINVAL;
    Fail(-1, "address");
  }
  return sa;
}

// "0.25 s", "5 s".
std::string Seconds(std::chrono::milliseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(wait.count()) / 1000.0);
  return text;
}

}  // namespace

std::unique_ptr<TcpEndpoint> TcpEndpoint::Listen(Uart16550Model& uart, const std::string& address,
                                                 std::uint16_t port) {
  return Listen(uart, address, port, std::string(), Log());
}

std::unique_ptr<TcpEndpoint> TcpEndpoint::Listen(Uart16550Model& uart, const std::string& address,
                                                 std::uint16_t port, const std::string& lineName, Log log) {
  const sockaddr_in sa = Address(address, port);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail(-1, "socket");
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) Fail(fd, "bind");
  if (listen(fd, 1) != 0) Fail(fd, "listen");
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) Fail(fd, "getsockname");
  HostLink::Options options;
  options.listenFd = fd;
  options.onEndOfFile = HostLink::OnEndOfFile::kCloseAndAccept;
  if (log) {
    options.refused = [lineName, log](const std::string& peer) {
      log(lineName + ": a second far device from " + peer + " refused: the line already carries one");
    };
  }
  return std::unique_ptr<TcpEndpoint>(new TcpEndpoint(uart, options, ntohs(bound.sin_port)));
}

std::unique_ptr<TcpEndpoint> TcpEndpoint::Connect(Uart16550Model& uart, const std::string& address,
                                                  std::uint16_t port) {
  const sockaddr_in sa = Address(address, port);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail(-1, "socket");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) Fail(fd, "connect");
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  HostLink::Options options;
  options.dataFd = fd;
  options.onEndOfFile = HostLink::OnEndOfFile::kClose;
  return std::unique_ptr<TcpEndpoint>(new TcpEndpoint(uart, options, port));
}

std::unique_ptr<TcpEndpoint> TcpEndpoint::Dial(Uart16550Model& uart, const std::string& address, std::uint16_t port,
                                               const std::string& lineName, Log log) {
  const sockaddr_in sa = Address(address, port);
  const std::string far = lineName + ": far device at " + address + ":" + std::to_string(port);
  HostLink::Options options;
  options.onEndOfFile = HostLink::OnEndOfFile::kRedial;
  options.redial.dial = [sa](std::string* error) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      *error = std::string("socket: ") + std::strerror(errno);
      return -1;
    }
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
  return std::unique_ptr<TcpEndpoint>(new TcpEndpoint(uart, options, port));
}

TcpEndpoint::TcpEndpoint(Uart16550Model& uart, const HostLink::Options& options, std::uint16_t port)
    : port_(port) {
  std::string why;
  link_ = HostLink::Open(uart, options, &why);
  if (link_ == nullptr) {
    const int error = errno;
    if (options.dataFd >= 0) close(options.dataFd);
    if (options.listenFd >= 0) close(options.listenFd);
    throw std::system_error(error, std::generic_category(), why);
  }
}

TcpEndpoint::~TcpEndpoint() = default;

}  // namespace machine::uart16550
