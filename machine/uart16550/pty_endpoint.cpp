/*
 * Open creates a pseudo-terminal pair, sets it raw through the slave side and hands the master to
 * a HostLink that connects it to the UART. Until the link exists, each failure path closes the
 * master by hand, while the slave belongs to the object and goes with its destructor.
 */
#include "machine/uart16550/pty_endpoint.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace machine::uart16550 {

std::unique_ptr<PtyEndpoint> PtyEndpoint::Open(Uart16550Model& uart, std::string* error, std::uint8_t modemInputs) {
  auto fail = [error](const std::string& what, int master) -> std::unique_ptr<PtyEndpoint> {
    // Saved first, because building the message or closing the descriptor may change errno.
    const int failure = errno;
    *error = what + ": " + std::strerror(failure);
    if (master >= 0) close(master);
    return nullptr;
  };
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return fail("no pseudo-terminal", -1);
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    return fail("cannot set up a pseudo-terminal", master);
  }
  std::unique_ptr<PtyEndpoint> pty(new PtyEndpoint);
  pty->name_ = name;
  pty->slaveFd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->slaveFd_ < 0) return fail(std::string("cannot open ") + name, master);
  termios tio{};
  // Without raw mode the terminal would echo input, translate line ends and act on control
  // characters.
  if (tcgetattr(pty->slaveFd_, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(pty->slaveFd_, TCSANOW, &tio);
  }
  HostLink::Options options;
  options.dataFd = master;
  options.onEndOfFile = HostLink::OnEndOfFile::kKeep;
  options.inputsWhileConnected = modemInputs;
  pty->link_ = HostLink::Open(uart, options, error);
  if (pty->link_ == nullptr) {
    close(master);
    return nullptr;  // the destructor closes the terminal's other side
  }
  return pty;
}

PtyEndpoint::~PtyEndpoint() {
  // The link goes before the slave, or it could see a hang-up on the master while still running.
  link_.reset();
  if (slaveFd_ >= 0) close(slaveFd_);
}

}  // namespace machine::uart16550
