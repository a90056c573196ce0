/*
 * Opens a host pseudo-terminal, makes it raw and hands the master side to a HostLink that joins it
 * to the UART. The slave side stays open here until the link is gone.
 */
#include "machine/uart16550/pty_endpoint.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace machine::uart16550 {

PtyEndpoint::PtyEndpoint(Uart16550Model& uart, std::uint8_t modemInputs) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw std::system_error(errno, std::generic_category(), "posix_openpt");
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    close(master);
    throw std::system_error(error, std::generic_category(), "pty setup");
  }
  name_ = name;
  slaveFd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slaveFd_ < 0) {
    const int error = errno;
    close(master);
    throw std::system_error(error, std::generic_category(), "open pty");
  }
  termios tio{};
  if (tcgetattr(slaveFd_, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(slaveFd_, TCSANOW, &tio);
  }
  HostLink::Options options;
  options.dataFd = master;
  options.onEndOfFile = HostLink::OnEndOfFile::kKeep;
  options.inputsWhileConnected = modemInputs;
  try {
    link_ = std::make_unique<HostLink>(uart, options);
  } catch (...) {
    // The destructor does not run when the constructor throws, so both descriptors are closed
    // here.
    close(master);
    close(slaveFd_);
    throw;
  }
}

PtyEndpoint::~PtyEndpoint() {
  // Members are destroyed only after this body, so the link is dropped explicitly before the slave
  // closes.
  link_.reset();
  close(slaveFd_);
}

}  // namespace machine::uart16550
