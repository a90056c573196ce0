#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine/fibers.h"
#include "tests/machine/uart_test_support.h"

namespace machine::uart16550::test {
namespace {

class ModelInterrupts : public ::testing::Test {
 protected:
  // irq is declared before uart because the model is given its address: it is built first and
  // destroyed last.
  ModelInterrupts() : uart(ModelOptions(TimeMode::kUnpaced, &irq)), regs(uart) {
    regs.Program(1, k8N1);
  }
  RecordingIrq irq;
  Uart16550Model uart;
  Regs regs;
};

// raise runs after IER is set and may reprogram the UART before it injects anything. clear does
// the one kind of access that ends the source, after which IIR must show nothing pending.
struct SourceCase {
  std::string name;
  std::uint8_t ier;
  std::function<void(Uart16550Model&, Regs&)> raise;
  std::uint8_t id;
  std::function<void(Regs&)> clear;
};

class ModelInterruptSource : public ModelInterrupts, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ModelInterruptSource, SetAndClearedByItsRule) {
  const SourceCase& c = GetParam();
  regs.Set(Reg::kMcr, Mcr::kOut2);
  regs.Set(Reg::kIer, c.ier);
  c.raise(uart, regs);
  // Peek is needed here: a real IIR read would clear ThrEmpty before its clear step had been
  // tried.
  EXPECT_EQ(uart.Peek().iir & Iir::kIdMask, c.id);
  EXPECT_TRUE(irq.Level());
  c.clear(regs);
  EXPECT_EQ(regs.IirId(), Iir::kNoInterrupt);
  EXPECT_FALSE(irq.Level());
}

TEST_P(ModelInterruptSource, MaskedSourceIsNotReported) {
  const SourceCase& c = GetParam();
  regs.Set(Reg::kMcr, Mcr::kOut2);
  // Enables the other sources but not the tested one. ThrEmpty stays off in every case, because
  // THR is empty from the start and would report on its own.
  regs.Set(Reg::kIer, static_cast<std::uint8_t>(Ier::kMask & ~c.ier & ~Ier::kThrEmpty));
  c.raise(uart, regs);
  // Another source may well be pending, such as RxData when a faulty character comes in, so the id
  // just has to differ from the masked one.
  EXPECT_NE(regs.IirId(), c.id);
}

// Returns the last value read, or 0 when n is 0.
std::uint8_t ReadMany(Regs& regs, unsigned reg, int n) {
  std::uint8_t v = 0;
  for (int i = 0; i < n; ++i) v = regs.Get(reg);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    ModelSources, ModelInterruptSource,
    ::testing::Values(
        SourceCase{"LineStatusByError", Ier::kLineStatus,
                   [](Uart16550Model& u, Regs&) { u.InjectReceived({0x55}, Lsr::kFramingError); },
                   Iir::kLineStatus, [](Regs& r) { r.Get(Reg::kLsr); }},
        SourceCase{"LineStatusByOverrun", Ier::kLineStatus,
                   [](Uart16550Model& u, Regs&) { u.InjectOverrun(); }, Iir::kLineStatus,
                   [](Regs& r) { r.Get(Reg::kLsr); }},
        SourceCase{"LineStatusByBreak", Ier::kLineStatus, [](Uart16550Model& u, Regs&) { u.InjectBreak(); },
                   Iir::kLineStatus, [](Regs& r) { r.Get(Reg::kLsr); }},
        SourceCase{"RxDataHolding", Ier::kRxData,
                   [](Uart16550Model& u, Regs&) { u.InjectReceived({0x55}); }, Iir::kRxData,
                   [](Regs& r) { r.Get(Reg::kRbrThr); }},
        SourceCase{"RxDataAtTrigger", Ier::kRxData,
                   [](Uart16550Model& u, Regs& r) {
                     // Four bytes reach the trigger exactly, so clearing has to read all four: a
                     // remainder below the trigger would come back as a character timeout.
                     r.Set(Reg::kIirFcr, Fcr::kEnable | 0x40);  // trigger 4
                     u.InjectReceived({1, 2, 3, 4});
                   },
                   Iir::kRxData, [](Regs& r) { ReadMany(r, Reg::kRbrThr, 4); }},
        SourceCase{"CharacterTimeout", Ier::kRxData,
                   [](Uart16550Model& u, Regs& r) {
                     // Two bytes stay below the trigger, and unpaced the timeout is reported
                     // without waiting.
                     r.Set(Reg::kIirFcr, Fcr::kEnable | 0x80);  // trigger 8
                     u.InjectReceived({1, 2});
                   },
                   Iir::kCharTimeout, [](Regs& r) { ReadMany(r, Reg::kRbrThr, 2); }},
        SourceCase{"ThrEmptyByIirRead", Ier::kThrEmpty, [](Uart16550Model&, Regs&) {}, Iir::kThrEmpty,
                   [](Regs& r) { r.Get(Reg::kIirFcr); }},
        SourceCase{"ThrEmptyByThrWrite", Ier::kThrEmpty,
                   // Divisor 0: the line stands still, so characters written stay put.
                   [](Uart16550Model&, Regs& r) { r.SetDivisor(0); }, Iir::kThrEmpty,
                   // The first goes to the shift register, the second stays in THR.
                   [](Regs& r) {
                     // Both writes are needed. After the first alone, the character moves to the
                     // shift register and THR is empty again, so the source would return.
                     r.Set(Reg::kRbrThr, 'a');
                     r.Set(Reg::kRbrThr, 'b');
                   }},
        SourceCase{"ModemStatus", Ier::kModemStatus,
                   [](Uart16550Model& u, Regs&) { u.SetModemInputs(Msr::kCts); }, Iir::kModemStatus,
                   [](Regs& r) { r.Get(Reg::kMsr); }}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

TEST_F(ModelInterrupts, PrioritiesFromLineStatusDownToModemStatus) {
  regs.Set(Reg::kIer, Ier::kMask);
  // One faulty character raises both line status and received data, which lets the test walk down
  // the order without further input.
  uart.InjectReceived({0x55}, Lsr::kParityError);
  uart.SetModemInputs(Msr::kDsr);
  EXPECT_EQ(regs.IirId(), Iir::kLineStatus);
  // Clears the line status but leaves the character in place, so RxData is next.
  regs.Get(Reg::kLsr);
  EXPECT_EQ(regs.IirId(), Iir::kRxData);
  EXPECT_EQ(regs.Get(Reg::kRbrThr), 0x55);
  EXPECT_EQ(regs.IirId(), Iir::kThrEmpty);  // this read clears it
  EXPECT_EQ(regs.IirId(), Iir::kModemStatus);
  EXPECT_EQ(regs.Get(Reg::kMsr), Msr::kDsr | Msr::kDeltaDsr);
  EXPECT_EQ(regs.IirId(), Iir::kNoInterrupt);
}

TEST_F(ModelInterrupts, IirReadClearsThrEmptyOnlyWhenItIsTheSourceReported) {
  regs.Set(Reg::kIer, Ier::kThrEmpty | Ier::kLineStatus);
  // Line status outranks ThrEmpty, so the two IIR reads below report it and leave ThrEmpty pending
  // underneath.
  uart.InjectOverrun();
  EXPECT_EQ(regs.IirId(), Iir::kLineStatus);
  EXPECT_EQ(regs.IirId(), Iir::kLineStatus);
  regs.Get(Reg::kLsr);
  EXPECT_EQ(regs.IirId(), Iir::kThrEmpty);
  EXPECT_EQ(regs.IirId(), Iir::kNoInterrupt);
}

TEST_F(ModelInterrupts, EnablingThrEmptyOnAnEmptyThrRaisesItAtOnceButNotWhenFull) {
  regs.SetDivisor(0);
  // THR is empty here, but nothing is reported until its enable bit is set.
  EXPECT_EQ(regs.IirId(), Iir::kNoInterrupt);
  regs.Set(Reg::kIer, Ier::kThrEmpty);
  EXPECT_EQ(regs.IirId(), Iir::kThrEmpty);
  regs.Set(Reg::kIer, 0);
  regs.Set(Reg::kRbrThr, 'a');  // to the shift register
  regs.Set(Reg::kRbrThr, 'b');  // stays in THR: the line stands still
  EXPECT_EQ(regs.Get(Reg::kLsr) & (Lsr::kThrEmpty | Lsr::kTxEmpty), 0);
  regs.Set(Reg::kIer, Ier::kThrEmpty);
  EXPECT_EQ(regs.IirId(), Iir::kNoInterrupt);
}

TEST_F(ModelInterrupts, OutputFollowsSourcesOnlyWhileOut2IsSet) {
  regs.Set(Reg::kIer, Ier::kRxData);
  // The source stays pending from here until RBR is read, so the level changes in between come
  // from OUT2 alone.
  uart.InjectReceived({0x55});
  EXPECT_FALSE(irq.Level());
  regs.Set(Reg::kMcr, Mcr::kOut2);
  EXPECT_TRUE(irq.Level());
  regs.Set(Reg::kMcr, 0);
  EXPECT_FALSE(irq.Level());
  regs.Set(Reg::kMcr, Mcr::kOut2);
  EXPECT_TRUE(irq.Level());
  regs.Get(Reg::kRbrThr);
  EXPECT_FALSE(irq.Level());
  // Only changes are driven onto the line.
  const std::vector<bool> expected{false, true, false, true, false};
  auto levels = irq.Levels();
  EXPECT_EQ(levels, expected);
}

TEST_F(ModelInterrupts, IirShowsFifoBitsWhileFifosAreOn) {
  regs.Set(Reg::kIirFcr, Fcr::kEnable);
  EXPECT_EQ(regs.Get(Reg::kIirFcr), Iir::kFifosEnabled | Iir::kNoInterrupt);
  regs.Set(Reg::kIirFcr, 0);
  EXPECT_EQ(regs.Get(Reg::kIirFcr), Iir::kNoInterrupt);
}

TEST_F(ModelInterrupts, TrailingEdgeOfRingIndicatorOnly) {
  regs.Set(Reg::kIer, Ier::kModemStatus);
  // RI coming on shows as a level without a delta bit, so it raises no interrupt. The falling edge
  // below does, and by then the RI level itself is gone.
  uart.SetModemInputs(Msr::kRi);
  EXPECT_EQ(regs.Get(Reg::kMsr), Msr::kRi);
  EXPECT_EQ(regs.IirId(), Iir::kNoInterrupt);
  uart.SetModemInputs(0);
  EXPECT_EQ(regs.IirId(), Iir::kModemStatus);
  EXPECT_EQ(regs.Get(Reg::kMsr), Msr::kTrailingRi);
  EXPECT_EQ(regs.Get(Reg::kMsr), 0);
}

TEST_F(ModelInterrupts, ModemDeltasCollectUntilMsrIsRead) {
  uart.SetModemInputs(Msr::kCts | Msr::kDcd);
  // DCD is back where it began, but its delta bit stays set because MSR was not read in between.
  // CTS keeps both its level and its delta.
  uart.SetModemInputs(Msr::kCts);
  EXPECT_EQ(regs.Get(Reg::kMsr), Msr::kCts | Msr::kDeltaCts | Msr::kDeltaDcd);
  EXPECT_EQ(regs.Get(Reg::kMsr), Msr::kCts);
}

// A line whose next rise holds the thread telling it until released, as a
// host that takes the CPU from that thread in the middle of the call would.
class HeldIrq : public IrqLine {
 public:
  void SetLevel(bool high) override {
    std::unique_lock<std::mutex> lock(mutex_);
    levels_.push_back(high);
    if (!high || !holdNextRise_) return;
    holdNextRise_ = false;
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    holding_ = false;
  }
  void HoldNextRise() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdNextRise_ = true;
  }
  bool WaitHolding() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return holding_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<bool> Levels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> levels_;
  bool holdNextRise_ = false;
  bool holding_ = false;
  bool released_ = false;
};

// Hears the model's interrupt output as the model computes it, before the
// line is told.
class OutputWatch final : public QuietObserver {
 public:
  void Attached(const PortState& state, TimePoint) override { Set(state.irq); }
  void InterruptChanged(bool high, TimePoint) override { Set(high); }
  // How many times the output has been computed low.
  unsigned Falls() const { return falls_.load(); }

 private:
  void Set(bool high) {
    if (!high) falls_.fetch_add(1);
  }
  std::atomic<unsigned> falls_{0};
};

// The thread publishing a rise stalls inside the call; meanwhile an access
// on another thread lowers the output. When that access returns the line
// must stand low (an interrupt thread that cleared its source and found the
// line still up would be delivered to again and again), and the rise still
// comes first.
TEST(ModelInterruptPublishing, AnAccessReturnsWithItsLevelOutWhileAnotherThreadIsStalledTellingTheLine) {
  if (machine::FibersOn()) {
    GTEST_SKIP() << "in the fiber mode one thread at a time acts on the machine (it holds the run token), "
                    "so no access runs beside one stalled in its call on the line";
  }
  HeldIrq irq;
  Uart16550Model uart(ModelOptions(TimeMode::kUnpaced, &irq));
  Regs regs(uart);
  regs.Program(0, k8N1);
  regs.Set(Reg::kMcr, Mcr::kOut2);
  OutputWatch watch;
  uart.SetObserver(&watch);
  const unsigned fallsBefore = watch.Falls();
  const std::size_t toldBefore = irq.Levels().size();
  irq.HoldNextRise();
  std::thread raiser([&] { regs.Set(Reg::kIer, Ier::kThrEmpty); });
  ASSERT_TRUE(irq.WaitHolding());
  std::vector<bool> atReturn;
  std::thread lowerer([&] {
    Regs(uart).Set(Reg::kIer, 0);
    atReturn = irq.Levels();
  });
  EXPECT_TRUE(test_support::Eventually([&] { return watch.Falls() > fallsBefore; }));
  irq.Release();
  lowerer.join();
  raiser.join();
  uart.SetObserver(nullptr);
  // What the line was told during the two accesses, when the lowering one
  // returned and in all.
  const auto told = [toldBefore](std::vector<bool> levels) {
    levels.erase(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(std::min(toldBefore, levels.size())));
    return levels;
  };
  const std::vector<bool> expected{true, false};
  EXPECT_EQ(told(atReturn), expected);
  EXPECT_EQ(told(irq.Levels()), expected);
}

// A far end that, armed, takes the whole transmit queue at its next look,
// made from within the next access that changes the model's outputs: after
// the model's own look at the queue, before it plans its next wake.
class TakeAllAtNextOutputs final : public QuietObserver {
 public:
  explicit TakeAllAtNextOutputs(Wire& line) : line_(line) {}
  void Arm() { armed_ = true; }
  bool Emptied() const { return emptied_.load(); }

  void OutputsChanged(std::uint8_t, TimePoint at) override {
    if (!armed_.exchange(false)) return;
    std::vector<LineItem> items;
    std::uint64_t lost = 0;
    auto w = line_.Lock();
    // A far end whose look comes later than the model's.
    w->Take(Route::kLine, at + std::chrono::hours(1), SIZE_MAX, items, lost);
    emptied_ = w->QueueSize() == 0;
  }

 private:
  Wire& line_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> emptied_{false};
};

// The far end takes from the line under the wire's lock alone, whenever it
// looks, so the queue may empty between the model's look and its planning
// of the wake for THRE: the interrupt still comes, with no further access.
TEST(ModelTransmitInterrupt, ComesWhenTheFarEndTookTheQueueBetweenTheModelsLookAndItsWake) {
  RecordingIrq irq;
  Uart16550Model uart(ModelOptions(TimeMode::kPaced, &irq));
  Regs regs(uart);
  regs.Program(0x0900, k8N1);  // 50 baud: the queue takes seconds to send by itself
  regs.Set(Reg::kIirFcr, Fcr::kEnable);
  regs.Set(Reg::kMcr, Mcr::kOut2);
  regs.Set(Reg::kIer, Ier::kThrEmpty);
  ASSERT_TRUE(irq.WaitFor(true));
  ASSERT_EQ(regs.IirId(), Iir::kThrEmpty);
  ASSERT_TRUE(irq.WaitFor(false));
  TakeAllAtNextOutputs farEnd(*uart.LineOut());
  uart.SetObserver(&farEnd);
  for (std::uint8_t i = 0; i < 16; ++i) regs.Set(Reg::kRbrThr, i);
  farEnd.Arm();
  regs.Set(Reg::kMcr, Mcr::kOut2 | Mcr::kDtr);
  EXPECT_TRUE(farEnd.Emptied());
  EXPECT_TRUE(irq.WaitFor(true)) << "THRE rose on the line and its interrupt never came";
  uart.SetObserver(nullptr);
}

}  // namespace
}  // namespace machine::uart16550::test
