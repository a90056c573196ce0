// The host's ports whose window QEMU's 16550 answers ("Uart" "qemu"): one
// QEMU process each, attached to the machine's bus, and their lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/qemu/qemu_host_line.h"
#include "machine/qemu/qemu_model_cable.h"
#include "machine/qemu/qemu_uart.h"
#include "machine/uart16550/uart16550_model.h"
#include "tools/host_config.h"

namespace tools {

class QemuPorts {
 public:
  explicit QemuPorts(machine::Machine& pc) : pc_(pc) {}
  // The lines first, then each device leaves its bus and its QEMU ends.
  ~QemuPorts();
  QemuPorts(const QemuPorts&) = delete;
  QemuPorts& operator=(const QemuPorts&) = delete;

  // Starts QEMU for the port and attaches it at the port's window. False
  // with a one-line *error naming the port.
  bool Place(const PortConfig& port, std::string* error);
  // Whether port `index`'s line is ours to wire: the port is QEMU's, or its
  // null-modem peer is.
  bool Wires(const std::vector<PortConfig>& ports, std::size_t index) const;
  bool Wire(const std::vector<PortConfig>& ports,
            const std::vector<std::unique_ptr<machine::uart16550::Uart16550Model>>& models, std::size_t index,
            std::string* error);
  // Null when the port is not QEMU's.
  machine::qemu::QemuUart* Uart(const std::string& portName) const;
  // Where a pty or tcp line of a QEMU port can be reached; empty otherwise.
  std::string Address(const std::string& portName) const;

 private:
  struct Placed {
    PortConfig port;
    std::unique_ptr<machine::qemu::QemuUart> uart;
    std::unique_ptr<machine::qemu::QemuHostLine> hostLine;
  };
  Placed* Find(const std::string& portName);
  const Placed* Find(const std::string& portName) const;

  machine::Machine& pc_;
  std::vector<Placed> placed_;
  std::vector<std::unique_ptr<machine::qemu::QemuModelCable>> cables_;
};

}  // namespace tools
