// The UART's line as a host pseudo-terminal: a program opens Name() (for
// example with picocom or pyserial) and is the far end of the line. The
// terminal is raw; the modem inputs are CTS, DSR and DCD on by default.
#pragma once

#include <memory>
#include <string>

#include "machine/uart16550/host_link.h"

namespace machine::uart16550 {

class PtyEndpoint {
 public:
  // Null with a one-line *error when no pseudo-terminal can be had.
  static std::unique_ptr<PtyEndpoint> Open(Uart16550Model& uart, std::string* error,
                                           std::uint8_t modemInputs = Msr::kCts | Msr::kDsr | Msr::kDcd);
  ~PtyEndpoint();
  PtyEndpoint(const PtyEndpoint&) = delete;
  PtyEndpoint& operator=(const PtyEndpoint&) = delete;

  const std::string& Name() const { return name_; }

 private:
  PtyEndpoint() = default;

  std::string name_;
  // Held open so that the master sees no hang-up while the far end is away.
  int slaveFd_ = -1;
  std::unique_ptr<HostLink> link_;
};

}  // namespace machine::uart16550
