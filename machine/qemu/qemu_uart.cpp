/*
 * Turns bus reads and writes into port commands for a QEMU process, each blocking its caller until
 * the answer comes. Interrupt reports travel the other way, on the client's reader thread, through
 * Report to the attached IRQ line. Report and SetIrqLine meet under irqMutex_, so a level change
 * and a line swap cannot interleave.
 */
#include "machine/qemu/qemu_uart.h"

#include <stdexcept>

namespace machine::qemu {

namespace {

constexpr unsigned kRegisterCount = 8;
constexpr unsigned kMcrRegister = 4;

}  // namespace

QemuUart::QemuUart(const Options& options)
    : stride_(options.regStride == 0 ? 1 : options.regStride), process_(options.executable), irq_(options.irq) {
  client_ = std::make_unique<QtestClient>(process_.TakeQtestSocket(),
                                          [this](unsigned line, bool high) { Report(line, high); });
  if (client_->Command("irq_intercept_in ioapic") != std::optional<std::string>("OK")) {
    throw std::runtime_error("QEMU refused to report its interrupts");
  }
}

QemuUart::~QemuUart() {
  client_.reset();  // no report after this
}

// With stride 4, offset 16 gives kComBase + 4, while 6 (no multiple) and 32 (register 8) fail and
// leave *port unset.
bool QemuUart::RegisterAt(std::uint64_t offset, unsigned* port) const {
  if (offset % stride_ != 0 || offset / stride_ >= kRegisterCount) return false;
  *port = QemuProcess::kComBase + static_cast<unsigned>(offset / stride_);
  return true;
}

std::uint8_t QemuUart::Read(std::uint64_t offset) {
  unsigned port;
  if (!RegisterAt(offset, &port)) return 0xFF;
  return client_->Inb(port).value_or(0xFF);
}

void QemuUart::Write(std::uint64_t offset, std::uint8_t value) {
  unsigned port;
  if (!RegisterAt(offset, &port) || !client_->Outb(port, value)) return;
  if (port == QemuProcess::kComBase + kMcrRegister && mcrListener_) mcrListener_(value);
}

std::uint8_t QemuUart::Mcr() { return client_->Inb(QemuProcess::kComBase + kMcrRegister).value_or(0); }

void QemuUart::SetIrqLine(IrqLine* irq) {
  std::lock_guard<std::mutex> hold(irqMutex_);
  irq_ = irq;
  // A line attached while the level is high learns it here, without waiting for another report.
  if (irq_ != nullptr) irq_->SetLevel(level_.load());
}

void QemuUart::Report(unsigned line, bool high) {
  if (line != QemuProcess::kComIrq) return;
  std::lock_guard<std::mutex> hold(irqMutex_);
  level_ = high;
  if (irq_ != nullptr) irq_->SetLevel(high);
}

}  // namespace machine::qemu
