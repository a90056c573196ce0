#include "machine/qemu/qemu_uart.h"

#include <stdexcept>

#include "machine/fibers.h"

namespace machine::qemu {

namespace {

constexpr unsigned kRegisterCount = 8;
constexpr unsigned kMcrRegister = 4;

}  // namespace

QemuUart::QemuUart(const Options& options)
    : stride_(options.regStride == 0 ? 1 : options.regStride), process_(options.executable), irq_(std::make_shared<IrqState>()) {
  irq_->line = options.irq;
  client_ = std::make_unique<QtestClient>(process_.TakeQtestSocket(),
                                          [this](unsigned line, bool high) { Report(line, high); });
  if (client_->Command("irq_intercept_in ioapic") != std::optional<std::string>("OK")) {
    throw std::runtime_error("QEMU refused to report its interrupts");
  }
}

QemuUart::~QemuUart() {
  client_.reset();  // no report after this
  // A report fiber still to run finds no line.
  std::lock_guard<MachineMutex> hold(irq_->mutex);
  irq_->line = nullptr;
}

bool QemuUart::RegisterAt(std::uint64_t offset, unsigned* port) const {
  if (offset % stride_ != 0 || offset / stride_ >= kRegisterCount) return false;
  *port = QemuProcess::kComBase + static_cast<unsigned>(offset / stride_);
  return true;
}

std::uint8_t QemuUart::Read(std::uint64_t offset) {
  unsigned port;
  if (!RegisterAt(offset, &port)) return 0xFF;
  const std::uint8_t value = client_->Inb(port).value_or(0xFF);
  ApplyReports();
  return value;
}

void QemuUart::Write(std::uint64_t offset, std::uint8_t value) {
  unsigned port;
  if (!RegisterAt(offset, &port)) return;
  const bool written = client_->Outb(port, value);
  ApplyReports();
  if (!written) return;
  if (port == QemuProcess::kComBase + kMcrRegister && mcrListener_) mcrListener_(value);
}

std::uint8_t QemuUart::Mcr() { return client_->Inb(QemuProcess::kComBase + kMcrRegister).value_or(0); }

void QemuUart::SetIrqLine(IrqLine* irq) {
  std::lock_guard<MachineMutex> hold(irq_->mutex);
  irq_->line = irq;
  if (irq != nullptr) irq->SetLevel(irq_->level.load());
}

// The reader thread. In the fiber mode it never takes a machine lock: the
// machine thread may be waiting for it to read the answer to a command, so
// the level is left for the machine thread to pass on.
void QemuUart::Report(unsigned line, bool high) {
  if (line != QemuProcess::kComIrq) return;
  if (!FibersOn()) {
    std::lock_guard<MachineMutex> hold(irq_->mutex);
    irq_->level = high;
    if (irq_->line != nullptr) irq_->line->SetLevel(high);
    return;
  }
  irq_->level = high;
  irq_->pending = true;
  if (irq_->posted.exchange(true)) return;
  // A report between commands (a character from the far end) reaches the
  // line from a service fiber; one caused by a command is passed on by the
  // command's own caller before the command returns, which is also where
  // this fiber finds it already done.
  fibers::Spawn("a QEMU interrupt report", fibers::kServicePriority, [irq = irq_] {
    irq->posted = false;
    PassOn(*irq);
  });
}

void QemuUart::ApplyReports() {
  if (FibersOn()) PassOn(*irq_);
}

void QemuUart::PassOn(IrqState& irq) {
  if (!irq.pending.exchange(false)) return;
  std::lock_guard<MachineMutex> hold(irq.mutex);
  if (irq.line != nullptr) irq.line->SetLevel(irq.level.load());
}

}  // namespace machine::qemu
