/*
 * Tests the receive and transmit FIFOs of a single UART model with nothing on its line. Characters
 * enter the receiver through the inject calls and the transmitter through THR writes, and the
 * results are read back through registers, Peek, the counters or an observer. Most tests run
 * unpaced, so they can check state straight after each step. The two timeout tests at the end run
 * paced, since there elapsed character time is what matters. Reading LSR or RBR changes the
 * model's state, so the order of reads within a test is part of what it checks.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "tests/machine/uart_test_support.h"

namespace machine::uart16550::test {
namespace {

// The constructor never writes FCR, so a test starts in holding register mode and must enable the
// FIFOs itself if it needs them.
class ModelFifo : public ::testing::Test {
 protected:
  ModelFifo() : uart(ModelOptions(TimeMode::kUnpaced)), regs(uart) { regs.Program(1, k8N1); }
  // Consecutive values from `first`, so a lost or reordered character shows up in a comparison:
  // Bytes(3, 1) gives 1, 2, 3.
  std::vector<std::uint8_t> Bytes(int n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
  }
  Uart16550Model uart;
  Regs regs;
};

struct TriggerCase {
  std::uint8_t fcrBits;
  unsigned level;
};

class ModelTrigger : public ModelFifo, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(ModelTrigger, DataAvailableFromTheTriggerLevelOn) {
  const TriggerCase& c = GetParam();
  regs.Set(Reg::kIirFcr, Fcr::kEnable | c.fcrBits);
  regs.Set(Reg::kIer, Ier::kRxData);
  // For level 1 this injects nothing, so the check below then looks at an empty FIFO.
  uart.InjectReceived(Bytes(c.level - 1));
  // Compares against kRxData only, because characters waiting below the trigger may already show
  // as a character timeout in an unpaced model.
  EXPECT_NE(uart.Peek().iir & Iir::kIdMask, Iir::kRxData);
  uart.InjectReceived({0x7E});
  EXPECT_EQ(uart.Peek().iir & Iir::kIdMask, Iir::kRxData);
  regs.Get(Reg::kRbrThr);  // one below the trigger again
  EXPECT_NE(uart.Peek().iir & Iir::kIdMask, Iir::kRxData);
}

INSTANTIATE_TEST_SUITE_P(ModelLevels, ModelTrigger,
                         ::testing::Values(TriggerCase{0x00, 1}, TriggerCase{0x40, 4}, TriggerCase{0x80, 8},
                                           TriggerCase{0xC0, 14}));

TEST_F(ModelFifo, OverrunKeepsTheFifoAndLosesTheNewCharacter) {
  regs.Set(Reg::kIirFcr, Fcr::kEnable);
  // Seventeen characters, 0x40 to 0x50, for sixteen places: 0x50 is the one lost.
  uart.InjectReceived(Bytes(17, 0x40));
  const std::uint8_t lsr = regs.Get(Reg::kLsr);
  EXPECT_TRUE(lsr & Lsr::kOverrun);
  EXPECT_FALSE(regs.Get(Reg::kLsr) & Lsr::kOverrun) << "reading LSR clears OE";
  EXPECT_EQ(regs.Drain(), Bytes(16, 0x40));
  EXPECT_EQ(uart.Counters().overruns, 1u);
  EXPECT_EQ(uart.Counters().received, 16u);
}

TEST_F(ModelFifo, HoldingRegisterModeOverrunDestroysTheFirstCharacter) {
  // With the FIFOs off, the 2 overwrites the unread 1, so data ready stays set alongside the
  // overrun.
  uart.InjectReceived({1, 2});
  EXPECT_EQ(regs.Get(Reg::kLsr) & (Lsr::kOverrun | Lsr::kDataReady), Lsr::kOverrun | Lsr::kDataReady);
  EXPECT_EQ(regs.Drain(), std::vector<std::uint8_t>{2});
}

// What a recorder of the port is told the receiver stored and lost.
struct ReceiverTold final : LineObserver {
  void Attached(const PortState&, TimePoint) override {}
  void LineCharacter(Direction, std::uint8_t, const LineFormat&, TimePoint) override {}
  void LineBreak(Direction, bool, TimePoint) override {}
  void Received(const ReceivedChar& c, TimePoint) override { stored.push_back(c.value); }
  // Adds up `n` because one call can report several lost characters.
  void Overrun(std::uint64_t n, TimePoint) override { lost += n; }
  void SettingsChanged(const LineFormat&, TimePoint) override {}
  void OutputsChanged(std::uint8_t, TimePoint) override {}
  void InputsChanged(std::uint8_t, TimePoint) override {}
  void InterruptChanged(bool, TimePoint) override {}

  std::vector<std::uint8_t> stored;
  std::uint64_t lost = 0;
};

TEST_F(ModelFifo, ARecorderHearsWhichCharacterAnOverrunLoses) {
  const struct {
    bool fifo;
    int sent;
    int stored;  // the first `stored` of those sent, then the last when the FIFO is off
  } kCases[] = {{false, 2, 1}, {true, 17, 16}};
  for (const auto& c : kCases) {
    regs.Set(Reg::kIirFcr, c.fifo ? Fcr::kEnable : 0);
    // Empties the receiver before the observer is attached, so that the lists hold only what this
    // case injects.
    regs.Drain();
    ReceiverTold told;
    uart.SetObserver(&told);
    uart.InjectReceived(Bytes(c.sent, 0x40));
    // `told` lives for one pass of the loop, so the model must let go of it before the pass ends.
    uart.SetObserver(nullptr);
    std::vector<std::uint8_t> expected = Bytes(c.stored, 0x40);
    // In holding register mode both characters count as stored, 0x40 and then 0x41 over it,
    // although one is also reported lost.
    if (!c.fifo) expected.push_back(static_cast<std::uint8_t>(0x40 + c.sent - 1));
    EXPECT_EQ(told.stored, expected) << (c.fifo ? "FIFO" : "holding register");
    EXPECT_EQ(told.lost, 1u);
    EXPECT_EQ(regs.Drain(), c.fifo ? Bytes(c.stored, 0x40) : std::vector<std::uint8_t>{expected.back()});
  }
}

// `errors` holds the LSR bits expected at the head. It is also what gets injected, except for a
// break, where InjectBreak sets the bits itself.
struct ErrorCase {
  const char* name;
  std::uint8_t errors;
  bool asBreak;
};

class ModelCharErrors : public ModelFifo, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ModelCharErrors, ShowWhenTheirCharacterReachesTheHead) {
  const ErrorCase& c = GetParam();
  regs.Set(Reg::kIirFcr, Fcr::kEnable);
  uart.InjectReceived({'a'});
  if (c.asBreak) {
    uart.InjectBreak();
  } else {
    uart.InjectReceived({'b'}, c.errors);
  }
  uart.InjectReceived({'c'});

  std::uint8_t lsr = regs.Get(Reg::kLsr);
  EXPECT_EQ(lsr & Lsr::kCharErrors, 0) << "head 'a' is clean";
  // The FIFO error bit already tells of the bad character queued behind 'a', while the
  // per-character bits describe the head alone.
  EXPECT_TRUE(lsr & Lsr::kFifoError);
  EXPECT_EQ(regs.Get(Reg::kRbrThr), 'a');

  lsr = regs.Get(Reg::kLsr);
  EXPECT_EQ(lsr & Lsr::kCharErrors, c.errors);
  EXPECT_TRUE(lsr & Lsr::kFifoError);
  EXPECT_EQ(regs.Get(Reg::kLsr) & Lsr::kCharErrors, 0) << "cleared by the LSR read";
  EXPECT_EQ(regs.Get(Reg::kRbrThr), c.asBreak ? 0x00 : 'b');

  lsr = regs.Get(Reg::kLsr);
  EXPECT_EQ(lsr & (Lsr::kCharErrors | Lsr::kFifoError), 0);
  EXPECT_EQ(regs.Get(Reg::kRbrThr), 'c');
}

INSTANTIATE_TEST_SUITE_P(ModelErrors, ModelCharErrors,
                         ::testing::Values(ErrorCase{"Parity", Lsr::kParityError, false},
                                           ErrorCase{"Framing", Lsr::kFramingError, false},
                                           ErrorCase{"Both", Lsr::kParityError | Lsr::kFramingError, false},
                                           ErrorCase{"Break", Lsr::kBreak, true}),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST_F(ModelFifo, ResetsClearTheirFifoAndClearThemselves) {
  regs.Set(Reg::kIirFcr, Fcr::kEnable);
  regs.SetDivisor(0);  // hold what is written in the TX FIFO
  uart.InjectReceived(Bytes(5));
  for (int i = 0; i < 6; ++i) regs.Set(Reg::kRbrThr, 'x');
  // Six writes leave five queued, as the first moved on to the shift register.
  EXPECT_EQ(uart.Peek().txLevel, 5u);

  // The enable bit goes along with the reset bit, since dropping it would clear both FIFOs and
  // hide which one the reset emptied.
  regs.Set(Reg::kIirFcr, Fcr::kEnable | Fcr::kRxReset);
  EXPECT_EQ(uart.Peek().rxLevel, 0u);
  EXPECT_EQ(uart.Peek().txLevel, 5u);

  regs.Set(Reg::kIirFcr, Fcr::kEnable | Fcr::kTxReset);
  const std::uint8_t lsr = regs.Get(Reg::kLsr);
  EXPECT_TRUE(lsr & Lsr::kThrEmpty);
  EXPECT_FALSE(lsr & Lsr::kTxEmpty) << "the shift register is not affected";

  // The reset bits do not stick: later characters stay.
  uart.InjectReceived({9});
  regs.Set(Reg::kIirFcr, Fcr::kEnable | 0x40);
  EXPECT_EQ(uart.Peek().rxLevel, 1u);
}

TEST_F(ModelFifo, ChangingTheEnableBitClearsBothFifos) {
  regs.Set(Reg::kIirFcr, Fcr::kEnable);
  regs.SetDivisor(0);
  uart.InjectReceived(Bytes(3));
  regs.Set(Reg::kRbrThr, 'x');
  // 'x' sits in the shift register, so it takes this second write to put something in the TX FIFO.
  regs.Set(Reg::kRbrThr, 'y');
  regs.Set(Reg::kIirFcr, 0);
  EXPECT_EQ(uart.Peek().rxLevel, 0u);
  EXPECT_EQ(uart.Peek().txLevel, 0u);
  uart.InjectReceived({7});
  regs.Set(Reg::kIirFcr, Fcr::kEnable);
  EXPECT_EQ(uart.Peek().rxLevel, 0u);
  // Rewriting the same enable state keeps the contents.
  uart.InjectReceived({7});
  regs.Set(Reg::kIirFcr, Fcr::kEnable | 0x80);
  EXPECT_EQ(uart.Peek().rxLevel, 1u);
}

TEST_F(ModelFifo, TransmitFifoHoldsSixteenBehindTheShiftRegister) {
  regs.Set(Reg::kIirFcr, Fcr::kEnable);
  regs.SetDivisor(0);
  // Value 0 goes to the shift register, 1 to 16 fill the FIFO, and 17 to 19 are dropped, which is
  // why 17 bytes come out below.
  for (int i = 0; i < 20; ++i) regs.Set(Reg::kRbrThr, static_cast<std::uint8_t>(i));
  EXPECT_EQ(uart.Peek().txLevel, 16u);
  regs.SetDivisor(1);  // the line runs; nothing is connected, so all complete
  EXPECT_EQ(uart.TakeTransmitted(), Bytes(17));
  EXPECT_EQ(regs.Get(Reg::kLsr) & (Lsr::kThrEmpty | Lsr::kTxEmpty), Lsr::kThrEmpty | Lsr::kTxEmpty);
}

TEST_F(ModelFifo, UnpacedTimeoutFiresOnceTheLineHasNothingMoreAndClearsOnRead) {
  // Trigger 14, so three characters cannot raise the data interrupt and only the timeout can
  // report them.
  regs.Set(Reg::kIirFcr, Fcr::kEnable | 0xC0);
  regs.Set(Reg::kIer, Ier::kRxData);
  uart.InjectReceived({1, 2, 3});
  EXPECT_EQ(uart.Peek().iir & Iir::kIdMask, Iir::kCharTimeout);
  EXPECT_EQ(regs.Drain(), Bytes(3, 1));
  EXPECT_EQ(uart.Peek().iir & Iir::kIdMask, Iir::kNoInterrupt);
}

TEST(ModelPacedTimeout, FiresAfterFourCharacterTimesOfSilence) {
  // Declared before the model that holds its address, so it is destroyed after it.
  RecordingIrq irq;
  Uart16550Model uart(ModelOptions(TimeMode::kPaced, &irq));
  Regs regs(uart);
  regs.Program(1, k8N1);
  regs.Set(Reg::kIirFcr, Fcr::kEnable | 0xC0);
  regs.Set(Reg::kIer, Ier::kRxData);
  // Needed because this test waits on the interrupt line itself; the tests that only look at IIR
  // leave OUT2 alone.
  regs.Set(Reg::kMcr, Mcr::kOut2);
  uart.InjectReceived({1, 2, 3});
  ASSERT_TRUE(irq.WaitFor(true));
  EXPECT_EQ(regs.IirId(), Iir::kCharTimeout);
  EXPECT_EQ(regs.Drain(), (std::vector<std::uint8_t>{1, 2, 3}));
  // The model's timer thread may be publishing the line's level just now,
  // and then it publishes the fall too: wait for it.
  EXPECT_TRUE(irq.WaitFor(false));
}

TEST(ModelPacedTimeout, DoesNotFireWhileTheFourCharacterTimesRun) {
  Uart16550Model uart(ModelOptions(TimeMode::kPaced));
  Regs regs(uart);
  // A character is ten bits in 8N1, so 65535 * 10 / 115200 gives about 5.7 s each.
  regs.Program(0xFFFF, k8N1);  // about 23 s for four characters
  regs.Set(Reg::kIirFcr, Fcr::kEnable | 0xC0);
  regs.Set(Reg::kIer, Ier::kRxData);
  uart.InjectReceived({1});
  EXPECT_EQ(uart.Peek().iir & Iir::kIdMask, Iir::kNoInterrupt);
  // Turning the FIFO off also discards the character injected above, so the next one arrives at an
  // empty receiver and interrupts at once.
  regs.Set(Reg::kIirFcr, 0);  // no FIFO, no timeout
  uart.InjectReceived({1});
  EXPECT_EQ(uart.Peek().iir & Iir::kIdMask, Iir::kRxData);
}

}  // namespace
}  // namespace machine::uart16550::test
