// The model on the machine's interrupt controller, serviced by installable
// handlers at interrupt time: the controller's thread calls back into the
// model while the model drives the line from other threads.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "machine/interrupt_controller.h"
#include "machine/uart16550/cable.h"
#include "tests/machine/uart_test_support.h"

namespace machine::uart16550::test {
namespace {

// Queues outgoing bytes in pending_ and lets the interrupt handler move them, so the test thread
// writes no data register itself. mutex_ guards pending_ and received_, which the test thread and
// the controller's thread both touch.
class HandlerAtInterruptTime {
 public:
  HandlerAtInterruptTime(InterruptController& ic, Uart16550Model& uart, unsigned irq, std::uint32_t sysIntr)
      : ic_(ic), uart_(uart) {
    // The handler is installed and the system interrupt tied before the UART gets its line and
    // before IER enables a source, so the first interrupt already finds Service in place.
    EXPECT_TRUE(ic_.MapSystemInterrupt(sysIntr, irq));
    id_ = ic_.AddHandler(irq, [this] { return Service(); });
    EXPECT_TRUE(ic_.Tie(sysIntr, [] {}));
    sysIntr_ = sysIntr;
    uart_.SetIrqLine(&ic_.Line(irq));
    Regs regs(uart_);
    // At divisor 48 an 8N1 character lasts about 4.2 ms, which leaves the handler time to empty
    // the FIFO when the model runs in real time.
    regs.Program(uart_.Mode() == TimeMode::kPaced ? 48 : 1, k8N1);
    regs.Set(Reg::kIirFcr, Fcr::kEnable | 0x80);
    regs.Set(Reg::kMcr, Mcr::kOut2);
    regs.Set(Reg::kIer, Ier::kRxData | Ier::kLineStatus);
  }
  ~HandlerAtInterruptTime() {
    // Sources are masked first so that no new interrupt starts during teardown. The handler
    // captures this, so it has to be removed before the members go away.
    uart_.Write(Reg::kIer, 0);
    ic_.Disable(sysIntr_);
    ic_.RemoveHandler(id_);
    uart_.SetIrqLine(nullptr);
  }
  void Send(const std::vector<std::uint8_t>& data) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.insert(pending_.end(), data.begin(), data.end());
    }
    // The lock is released before this write, because enabling ThrEmpty on an empty THR raises the
    // interrupt and Service takes the same mutex.
    uart_.Write(Reg::kIer, Ier::kRxData | Ier::kLineStatus | Ier::kThrEmpty);
  }
  std::vector<std::uint8_t> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  std::uint32_t Service() {
    EXPECT_TRUE(ic_.AtInterruptTime());
    std::lock_guard<std::mutex> lock(mutex_);
    // One interrupt may cover several sources, so IIR is read again until it reports none; the
    // bound of 64 rounds ends the loop in any case.
    for (int round = 0; round < 64; ++round) {
      const std::uint8_t iir = uart_.Read(Reg::kIirFcr);
      if (iir & Iir::kNoInterrupt) break;
      switch (iir & Iir::kIdMask) {
        case Iir::kThrEmpty:
          // ThrEmpty means the whole transmit FIFO is empty, so a full depth fits without asking
          // LSR again. With nothing pending, the IIR read above has already cleared the source.
          for (unsigned i = 0; i < kFifoDepth && !pending_.empty(); ++i) {
            uart_.Write(Reg::kRbrThr, pending_.front());
            pending_.pop_front();
          }
          break;
        case Iir::kLineStatus:
          uart_.Read(Reg::kLsr);
          break;
        default:
          while (uart_.Read(Reg::kLsr) & Lsr::kDataReady) received_.push_back(uart_.Read(Reg::kRbrThr));
          break;
      }
    }
    return InterruptController::kNop;
  }

  InterruptController& ic_;
  Uart16550Model& uart_;
  InterruptController::HandlerId id_ = 0;
  std::uint32_t sysIntr_ = 0;
  std::mutex mutex_;
  std::deque<std::uint8_t> pending_;
  std::vector<std::uint8_t> received_;
};

class ModelOnInterruptController : public ::testing::TestWithParam<TimeMode> {};

TEST_P(ModelOnInterruptController, TwoPortsOnACableServicedAtInterruptTime) {
  InterruptController ic;
  Uart16550Model a(ModelOptions(GetParam())), b(ModelOptions(GetParam()));
  NullModemCable cable(a, b);
  HandlerAtInterruptTime ha(ic, a, 4, 0x14), hb(ic, b, 3, 0x13);
  const std::size_t n = GetParam() == TimeMode::kPaced ? 48 : 4000;
  std::vector<std::uint8_t> ab(n), ba(n);
  for (std::size_t i = 0; i < n; ++i) {
    ab[i] = static_cast<std::uint8_t>(i * 7);
    ba[i] = static_cast<std::uint8_t>(i * 11 + 1);
  }
  ha.Send(ab);
  hb.Send(ba);
  EXPECT_TRUE(Eventually([&] { return ha.Received().size() >= n && hb.Received().size() >= n; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(hb.Received(), ab);
  EXPECT_EQ(ha.Received(), ba);
  EXPECT_EQ(a.Counters().overruns + b.Counters().overruns, 0u);
}

INSTANTIATE_TEST_SUITE_P(ModelModes, ModelOnInterruptController,
                         ::testing::Values(TimeMode::kUnpaced, TimeMode::kPaced),
                         [](const auto& info) { return info.param == TimeMode::kPaced ? "Paced" : "Unpaced"; });

}  // namespace
}  // namespace machine::uart16550::test
