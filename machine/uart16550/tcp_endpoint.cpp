#include "machine/uart16550/tcp_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

std::unique_ptr<TcpEndpoint> TcpEndpoint::Listen(Uart16550Model& uart, const std::string& address,
                                                 std::uint16_t port) {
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
