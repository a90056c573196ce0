#include "machine/qemu/qemu_uart.h"


#include "machine/fibers.h"

namespace machine::qemu {

namespace {

constexpr unsigned kRegisterCount = 8;
constexpr unsigned kMcrRegister = 4;

}  // namespace

std::unique_ptr<QemuUart> QemuUart::Start(const Options& options, std::string* error) {
  std::unique_ptr<QemuProcess> process = QemuProcess::Start(options.executable, error);
  if (process == nullptr) return nullptr;
  std::unique_ptr<QemuUart> uart(new QemuUart(options, std::move(process)));
  const std::optional<std::string> answer = uart->client_->Command("irq_intercept_in ioapic");
  if (answer != std::optional<std::string>("OK")) {
    *error = "QEMU refused to report its interrupts (" + answer.value_or("no answer") + ")";
    return nullptr;
  }
  return uart;
}

QemuUart::QemuUart(const Options& options, std::unique_ptr<QemuProcess> process)
    : stride_(options.regStride == 0 ? 1 : options.regStride), process_(std::move(process)),
      irq_(std::make_shared<IrqState>()) {
  irq_->line = options.irq;
  client_ = std::make_unique<QtestClient>(process_->TakeQtestSocket(),
                                          [this](unsigned line, bool high) { Report(line, high); });
}

QemuUart::~QemuUart() {
  client_.reset();  // no report after this
  // A report fiber still to run finds no line.
  std::lock_guard<MachineMutex> hold(irq_->mutex);
  irq_->line = nullptr;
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
