#include "machine/qemu/qemu_uart.h"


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
    : stride_(options.regStride == 0 ? 1 : options.regStride), process_(std::move(process)), irq_(options.irq) {
  client_ = std::make_unique<QtestClient>(process_->TakeQtestSocket(),
                                          [this](unsigned line, bool high) { Report(line, high); });
}

QemuUart::~QemuUart() {
  client_.reset();  // no report after this
}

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
  if (irq_ != nullptr) irq_->SetLevel(level_.load());
}

void QemuUart::Report(unsigned line, bool high) {
  if (line != QemuProcess::kComIrq) return;
  std::lock_guard<std::mutex> hold(irqMutex_);
  level_ = high;
  if (irq_ != nullptr) irq_->SetLevel(high);
}

}  // namespace machine::qemu
