/*
 * Puts a QEMU 16550 behind a port's bus window and connects that port's line to a host pty, a TCP
 * listener, a loopback or one of our models. A port must go through Place before Wire, because
 * Wire, Uart and Address look it up by name among the ports already placed. The object owns the
 * devices, host lines and cables, while the bus holds only a bare pointer to each device, so the
 * destructor takes them apart in a fixed order.
 */
#include "tools/qemu_ports.h"

#include <algorithm>

namespace tools {

using machine::qemu::QemuHostLine;
using machine::qemu::QemuModelCable;
using machine::qemu::QemuUart;

QemuPorts::~QemuPorts() {
  // Cables and host lines were made from the devices, so they go while the devices still exist.
  // Detach comes before placed_.clear() because the bus was given a bare pointer to each device.
  cables_.clear();
  for (Placed& placed : placed_) placed.hostLine.reset();
  for (Placed& placed : placed_) {
    (placed.port.bus == BusKind::Io ? pc_.Io() : pc_.Memory()).Detach(placed.port.base);
  }
  placed_.clear();
}

bool QemuPorts::Place(const PortConfig& port, std::string* error) {
  QemuUart::Options options;
  options.regStride = port.stride;
  // An IRQ number at or past kIrqCount leaves the device without an interrupt input instead of
  // failing the port.
  options.irq = port.irq < machine::InterruptController::kIrqCount ? pc_.Interrupts().SharedInput(port.irq) : nullptr;
  std::string why;
  std::unique_ptr<QemuUart> uart = QemuUart::Start(options, &why);
  if (uart == nullptr) {
    *error = port.name + ": QEMU's 16550 cannot be started: " + why;
    return false;
  }
  machine::Bus& bus = port.bus == BusKind::Io ? pc_.Io() : pc_.Memory();
  if (!bus.Attach(port.base, port.length, uart.get())) {
    *error = port.name + ": no room for QEMU's 16550 at its window";
    return false;
  }
  // push_back may move the Placed entries, so a pointer from Find lasts only until the next Place.
  // The device itself stays where it is on the heap, which keeps the bus's pointer good.
  placed_.push_back({port, std::move(uart), nullptr});
  return true;
}

bool QemuPorts::Wires(const std::vector<PortConfig>& ports, std::size_t index) const {
  const PortConfig& port = ports[index];
  return Find(port.name) != nullptr || (port.line == LineKind::NullModem && Find(port.peer) != nullptr);
}

bool QemuPorts::Wire(const std::vector<PortConfig>& ports,
                     const std::vector<std::unique_ptr<machine::uart16550::Uart16550Model>>& models,
                     std::size_t index, std::string* error) {
  const PortConfig& port = ports[index];
  if (port.line == LineKind::None) return true;
  // For the kinds other than a null modem, Wires is true only if this lookup succeeds, so callers
  // must ask Wires first.
  Placed* qemu = Find(port.name);
  if (port.line != LineKind::NullModem) {
    std::string why;
    if (port.line == LineKind::Pty) {
      qemu->hostLine = QemuHostLine::Pty(*qemu->uart, &why);
    } else if (port.line == LineKind::Tcp) {
      qemu->hostLine = QemuHostLine::Listen(*qemu->uart, static_cast<std::uint16_t>(port.tcpPort), &why);
    } else {
      qemu->hostLine = QemuHostLine::Loopback(*qemu->uart, &why);
    }
    if (qemu->hostLine == nullptr) {
      *error = port.name + ": its line to QEMU's 16550 cannot be made: " + why;
      return false;
    }
    return true;
  }
  if (qemu == nullptr) return true;  // the model's side: its QEMU peer makes the cable
  std::size_t peer = 0;
  while (ports[peer].name != port.peer) ++peer;  // the configuration checked that it exists
  // A cable joins one QEMU device to one model, so two QEMU ports cannot be paired.
  if (Find(ports[peer].name) != nullptr || models[peer] == nullptr) {
    *error = port.name + ": the null-modem peer of a QEMU port must be a port with our model";
    return false;
  }
  if (ports[peer].line != LineKind::NullModem || ports[peer].peer != port.name) {
    *error = port.name + ": its null-modem peer " + ports[peer].name + " does not name it back";
    return false;
  }
  std::string why;
  std::unique_ptr<QemuModelCable> cable = QemuModelCable::Connect(*qemu->uart, *models[peer], &why);
  if (cable == nullptr) {
    *error = port.name + ": no cable to QEMU's 16550: " + why;
    return false;
  }
  cables_.push_back(std::move(cable));
  return true;
}

QemuUart* QemuPorts::Uart(const std::string& portName) const {
  const Placed* placed = Find(portName);
  return placed != nullptr ? placed->uart.get() : nullptr;
}

std::string QemuPorts::Address(const std::string& portName) const {
  const Placed* placed = Find(portName);
  return placed != nullptr && placed->hostLine != nullptr ? placed->hostLine->Address() : std::string();
}

QemuPorts::Placed* QemuPorts::Find(const std::string& portName) {
  auto found = std::find_if(placed_.begin(), placed_.end(),
                            [&](const Placed& p) { return p.port.name == portName; });
  return found != placed_.end() ? &*found : nullptr;
}

const QemuPorts::Placed* QemuPorts::Find(const std::string& portName) const {
  auto found = std::find_if(placed_.begin(), placed_.end(),
                            [&](const Placed& p) { return p.port.name == portName; });
  return found != placed_.end() ? &*found : nullptr;
}

}  // namespace tools
