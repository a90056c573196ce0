#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <numeric>
#include <thread>

#include "machine/uart16550/cable.h"
#include "tests/machine/uart_service.h"
#include "tests/machine/uart_test_support.h"
#include "tests/support/byte_patterns.h"

namespace machine::uart16550::test {
namespace {

// One character with the LSR error bits that were read for it. A value-initialized one is a zero
// byte without errors.
struct Received {
  std::uint8_t value;
  std::uint8_t errors;
  bool operator==(const Received& o) const { return value == o.value && errors == o.errors; }
};

std::ostream& operator<<(std::ostream& os, const Received& r) {
  return os << "{0x" << std::hex << int(r.value) << ", errors 0x" << int(r.errors) << std::dec << "}";
}

// LSR is read before the data because its error bits describe the character at the head of the
// FIFO; taking the data first would lose that pairing. The bound of 64 keeps a receiver that never
// runs empty from hanging the test.
std::vector<Received> DrainWithErrors(Regs& regs) {
  std::vector<Received> out;
  for (int i = 0; i < 64; ++i) {
    const std::uint8_t lsr = regs.Get(Reg::kLsr);
    if (!(lsr & Lsr::kDataReady)) break;
    out.push_back({regs.Get(Reg::kRbrThr), static_cast<std::uint8_t>(lsr & Lsr::kCharErrors)});
  }
  return out;
}

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  return test_support::CountingPattern(n, seed, 37);
}

// The models are declared before the cable and the register views that refer to them, so they are
// constructed first and destroyed last.
class ModelCable : public ::testing::TestWithParam<TimeMode> {
 protected:
  ModelCable()
      : a(ModelOptions(GetParam())), b(ModelOptions(GetParam())), cable(a, b), ra(a), rb(b) {}

  // Sends `data` from `tx`, sixteen at a time, reading `rx` empty between
  // chunks so that nothing can overrun however late the reads are.
  std::vector<Received> Send(Regs& tx, Regs& rx, const std::vector<std::uint8_t>& data) {
    std::vector<Received> got;
    for (std::size_t i = 0; i < data.size(); i += kFifoDepth) {
      const std::size_t n = std::min<std::size_t>(kFifoDepth, data.size() - i);
      // An empty THR with FIFOs on means that the whole transmit FIFO is free, so the next sixteen
      // writes cannot overflow it.
      EXPECT_TRUE(Eventually([&] { return (tx.Get(Reg::kLsr) & Lsr::kThrEmpty) != 0; }));
      for (std::size_t k = 0; k < n; ++k) tx.Set(Reg::kRbrThr, data[i + k]);
      // A running total, since got collects over all chunks: 40 bytes are awaited as 16, 32 and
      // then 40.
      const std::size_t want = i + n;
      EXPECT_TRUE(Eventually([&] {
        auto more = DrainWithErrors(rx);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= want;
      })) << "received " << got.size() << " of " << want;
    }
    return got;
  }

  Uart16550Model a;
  Uart16550Model b;
  NullModemCable cable;
  Regs ra;
  Regs rb;
};

TEST_P(ModelCable, MovesBytesBothWaysWithMatchingSettings) {
  for (Regs* r : {&ra, &rb}) {
    r->Program(1, k8N1);
    r->Set(Reg::kIirFcr, Fcr::kEnable);
  }
  const auto ab = Pattern(40, 1);
  const auto ba = Pattern(40, 99);
  std::vector<Received> expectAb, expectBa;
  for (auto v : ab) expectAb.push_back({v, 0});
  for (auto v : ba) expectBa.push_back({v, 0});
  EXPECT_EQ(Send(ra, rb, ab), expectAb);
  EXPECT_EQ(Send(rb, ra, ba), expectBa);
  EXPECT_EQ(a.TakeTransmitted(), ab);
  EXPECT_EQ(b.Counters().received, ab.size());
  EXPECT_EQ(a.Counters().transmitted, ab.size());
  EXPECT_EQ(b.Counters().overruns, 0u);
}

// Divisor and line control for each end of the line, chosen to disagree.
struct Mismatch {
  const char* name;
  std::uint16_t txDivisor;
  std::uint8_t txLcr;
  std::uint16_t rxDivisor;
  std::uint8_t rxLcr;
};

class ModelCableMismatch : public ::testing::TestWithParam<std::tuple<TimeMode, Mismatch>> {};

// Compares what travels through the two models with DecodeOnLine applied to each byte alone, so
// the expected garbage is calculated rather than written down. The eight bytes fit in the receive
// FIFO, so a slow reader cannot turn the comparison into an overrun.
TEST_P(ModelCableMismatch, ReceiverSeesWhatItsOwnFramingMakesOfTheLine) {
  const auto& [mode, m] = GetParam();
  Uart16550Model a(ModelOptions(mode)), b(ModelOptions(mode));
  NullModemCable cable(a, b);
  Regs ra(a), rb(b);
  ra.Program(m.txDivisor, m.txLcr);
  rb.Program(m.rxDivisor, m.rxLcr);
  rb.Set(Reg::kIirFcr, Fcr::kEnable);
  ra.Set(Reg::kIirFcr, Fcr::kEnable);
  const std::vector<std::uint8_t> data{0x00, 0x01, 0x41, 0x7F, 0x80, 0xC3, 0xFF, 0x55};
  for (auto v : data) ra.Set(Reg::kRbrThr, v);
  std::vector<Received> got;
  ASSERT_TRUE(Eventually([&] {
    auto more = DrainWithErrors(rb);
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= data.size();
  }));
  std::vector<Received> expected;
  std::uint64_t parity = 0, framing = 0;
  for (auto v : data) {
    const ReceivedChar c = DecodeOnLine({m.txDivisor, m.txLcr}, v, {m.rxDivisor, m.rxLcr});
    expected.push_back({c.value, c.errors});
    parity += (c.errors & Lsr::kParityError) != 0;
    framing += (c.errors & Lsr::kFramingError) != 0;
  }
  EXPECT_EQ(got, expected);
  // Guards against a run in which the receiver reports just eight clean zero bytes.
  EXPECT_NE(got, (std::vector<Received>(data.size()))) << "garbage, not silence";
  EXPECT_EQ(b.Counters().parityErrors, parity);
  EXPECT_EQ(b.Counters().framingErrors, framing);
  // Guards the table itself: a case passes only if at least one byte changes or carries an error,
  // so a pair of settings that happen to agree is caught.
  bool garbled = parity + framing > 0;
  for (std::size_t i = 0; i < data.size(); ++i) garbled |= got[i].value != data[i];
  EXPECT_TRUE(garbled) << "each case here must spoil something";
}

// Combine makes 2 * 5 = 10 tests, with names such as PacedHalfBaud.
INSTANTIATE_TEST_SUITE_P(
    ModelSettings, ModelCableMismatch,
    ::testing::Combine(::testing::Values(TimeMode::kUnpaced, TimeMode::kPaced),
                       ::testing::Values(Mismatch{"EvenVsOdd", 1, 0x1B, 1, 0x0B},
                                         Mismatch{"NoneVsEven", 1, 0x03, 1, 0x1B},
                                         Mismatch{"EightVsSeven", 1, 0x03, 1, 0x02},
                                         Mismatch{"HalfBaud", 2, 0x03, 1, 0x03},
                                         Mismatch{"DoubleBaud", 1, 0x03, 2, 0x03})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == TimeMode::kPaced ? "Paced" : "Unpaced") +
             std::get<1>(info.param).name;
    });

TEST_P(ModelCable, BreakReachesTheOtherEndAsOneZeroCharacterWithBi) {
  ra.Program(1, k8N1);
  rb.Program(1, k8N1);
  rb.Set(Reg::kIirFcr, Fcr::kEnable);
  ra.Set(Reg::kLcr, k8N1 | Lcr::kBreak);
  // The break is held until the receiver has seen it; ending it earlier could make it shorter than
  // a character time when paced.
  ASSERT_TRUE(Eventually([&] { return b.Peek().rxLevel > 0; }));
  ra.Set(Reg::kLcr, k8N1);
  // Read before the data register, because the break bit belongs to the character at the head of
  // the FIFO. The level of 0 after a single data read then proves that a long break queues one
  // character, not a stream of them.
  const std::uint8_t lsr = rb.Get(Reg::kLsr);
  EXPECT_TRUE(lsr & Lsr::kBreak);
  EXPECT_EQ(rb.Get(Reg::kRbrThr), 0x00);
  EXPECT_EQ(b.Peek().rxLevel, 0u);
  EXPECT_EQ(b.Counters().breaksReceived, 1u);
  EXPECT_EQ(a.Counters().breaksSent, 1u);
  // The line marks again: ordinary characters follow.
  ra.Set(Reg::kRbrThr, 'k');
  ASSERT_TRUE(Eventually([&] { return b.Peek().rxLevel > 0; }));
  EXPECT_EQ(DrainWithErrors(rb), (std::vector<Received>{{'k', 0}}));
}

TEST_P(ModelCable, DivisorZeroStopsBothSidesOfTheLine) {
  ra.Program(0, k8N1);
  rb.Program(1, k8N1);
  rb.Set(Reg::kIirFcr, Fcr::kEnable);
  ra.Set(Reg::kRbrThr, 'h');
  ra.Set(Reg::kRbrThr, 'i');
  // With divisor 0 nothing shifts out, so neither empty bit may be set while the two characters
  // wait. Giving the transmitter a divisor later releases both, in order.
  EXPECT_EQ(ra.Get(Reg::kLsr) & (Lsr::kThrEmpty | Lsr::kTxEmpty), 0) << "the transmitter holds";
  EXPECT_EQ(b.Peek().rxLevel, 0u);
  ra.SetDivisor(1);
  ASSERT_TRUE(Eventually([&] { return b.Peek().rxLevel == 2; }));
  EXPECT_EQ(rb.Drain(), (std::vector<std::uint8_t>{'h', 'i'}));
  // A stopped receiver samples nothing of what passes on the line.
  rb.SetDivisor(0);
  ra.Set(Reg::kRbrThr, 'x');
  // Waits until the character has left the transmitter completely. Without this the paced run
  // would see an empty receiver merely because the character was still on its way.
  ASSERT_TRUE(Eventually([&] { return (ra.Get(Reg::kLsr) & Lsr::kTxEmpty) != 0; }));
  EXPECT_EQ(b.Peek().rxLevel, 0u);
  EXPECT_EQ(b.Counters().received, 2u);
}

// Reading MSR clears its delta bits, so every expected value lists the present levels plus only
// the changes since the previous read. The first read discards whatever connecting the cable left
// behind.
TEST_P(ModelCable, ModemOutputsDriveTheOtherEndsInputs) {
  rb.Get(Reg::kMsr);
  ra.Set(Reg::kMcr, Mcr::kDtr);
  EXPECT_EQ(rb.Get(Reg::kMsr), Msr::kDsr | Msr::kDcd | Msr::kDeltaDsr | Msr::kDeltaDcd);
  ra.Set(Reg::kMcr, Mcr::kDtr | Mcr::kRts);
  EXPECT_EQ(rb.Get(Reg::kMsr), Msr::kDsr | Msr::kDcd | Msr::kCts | Msr::kDeltaCts);
  ra.Set(Reg::kMcr, Mcr::kDtr | Mcr::kRts | Mcr::kOut1 | Mcr::kOut2);
  EXPECT_EQ(rb.Get(Reg::kMsr), Msr::kDsr | Msr::kDcd | Msr::kCts) << "OUT1/OUT2 are not wired";
  // A pulse between two reads still leaves its delta.
  ra.Set(Reg::kMcr, Mcr::kDtr);
  // RTS has dropped and come back, so CTS has the same level as at the last read and just the
  // delta bit records the pulse.
  ra.Set(Reg::kMcr, Mcr::kDtr | Mcr::kRts);
  EXPECT_EQ(rb.Get(Reg::kMsr), Msr::kDsr | Msr::kDcd | Msr::kCts | Msr::kDeltaCts);
  EXPECT_EQ(ra.Get(Reg::kMsr) & Msr::kInputs, 0) << "b drives nothing";
}

// The ring indicator's delta is set on its trailing edge only. Raising OUT1 therefore gives kRi
// alone, and the modem status interrupt comes when OUT1 falls again.
TEST(ModelCableWiring, OtherWiringsCarryOut1ToRingTheFarEnd) {
  Uart16550Model a(ModelOptions(TimeMode::kUnpaced)), b(ModelOptions(TimeMode::kUnpaced));
  LineMapping wiring = kNullModemLines;
  wiring.fromOut1 = Msr::kRi;
  NullModemCable cable(a, b, wiring);
  Regs ra(a), rb(b);
  rb.Set(Reg::kIer, Ier::kModemStatus);
  ra.Set(Reg::kMcr, Mcr::kOut1);
  EXPECT_EQ(rb.Get(Reg::kMsr), Msr::kRi);
  ra.Set(Reg::kMcr, 0);
  EXPECT_EQ(rb.IirId(), Iir::kModemStatus);
  EXPECT_EQ(rb.Get(Reg::kMsr), Msr::kTrailingRi);
}

TEST_P(ModelCable, LoopbackModeKeepsDataInsideAndTheLineIdle) {
  ra.Program(1, k8N1);
  rb.Program(1, k8N1);
  ra.Set(Reg::kMcr, Mcr::kDtr | Mcr::kRts);
  rb.Get(Reg::kMsr);
  // DTR and RTS stay set in the register, yet the far end must see them drop, because loopback
  // disconnects the outputs from the pins.
  ra.Set(Reg::kMcr, Mcr::kLoopback | Mcr::kDtr | Mcr::kRts);
  EXPECT_EQ(rb.Get(Reg::kMsr) & Msr::kInputs, 0) << "outputs rest inactive in loopback";
  ra.Set(Reg::kRbrThr, 'q');
  ASSERT_TRUE(Eventually([&] { return a.Peek().rxLevel > 0; }));
  EXPECT_EQ(ra.Get(Reg::kRbrThr), 'q');
  rb.Set(Reg::kRbrThr, 'z');  // arrives at a's cut-off input: lost
  ra.Set(Reg::kLcr, k8N1 | Lcr::kBreak);
  // Only the break can satisfy this wait, since the earlier 'q' has been read and 'z' must not get
  // in. The zero byte and break bit checked below confirm which one arrived.
  ASSERT_TRUE(Eventually([&] { return a.Peek().rxLevel > 0; }));
  ra.Set(Reg::kLcr, k8N1);
  EXPECT_TRUE(ra.Get(Reg::kLsr) & Lsr::kBreak);
  EXPECT_EQ(ra.Get(Reg::kRbrThr), 0);
  EXPECT_EQ(b.Peek().rxLevel, 0u);
  EXPECT_EQ(b.Counters().breaksReceived, 0u);
  EXPECT_TRUE(a.TakeTransmitted().empty());
}

TEST_P(ModelCable, BothEndsBusyAtOnceUnderInterrupts) {
  // 2400 baud when paced leaves the service threads time to keep up (37 ms
  // past the trigger) however late the host runs them.
  UartService sa(a, 48), sb(b, 48);
  // Paced runs send few characters because each takes real time; unpaced runs can afford enough to
  // stress the interrupt path.
  const std::size_t n = GetParam() == TimeMode::kPaced ? 48 : 20000;
  const auto ab = Pattern(n, 3);
  const auto ba = Pattern(n, 77);
  sa.Send(ab);
  sb.Send(ba);
  // The 60 seconds are a deadline for a stalled transfer, not an expected duration.
  EXPECT_TRUE(Eventually([&] { return sa.ReceivedCount() >= n && sb.ReceivedCount() >= n; },
                         std::chrono::seconds(60)));
  EXPECT_EQ(sb.Received(), ab);
  EXPECT_EQ(sa.Received(), ba);
}

// Takes a model's interrupt line and recorder away when it goes.
struct Detached {
  Uart16550Model& uart;
  ~Detached() {
    uart.SetObserver(nullptr);
    uart.SetIrqLine(nullptr);
  }
};

TEST_P(ModelCable, AFarEndWaitingOnItsInterruptHearsABurstOfThrWritesThatNothingFollows) {
  // The burst's writes are the last accesses: neither end is touched again
  // until the interrupt is up, so the far end must have been told by them.
  RecordingIrq irq;
  const Detached detached{b};  // before the line goes, however the test ends
  b.SetIrqLine(&irq);
  for (Regs* r : {&ra, &rb}) {
    r->Program(1, k8N1);
    r->Set(Reg::kIirFcr, Fcr::kEnable);  // trigger 1
  }
  rb.Set(Reg::kIer, Ier::kRxData);
  rb.Set(Reg::kMcr, Mcr::kOut2);
  const auto data = Pattern(5, 21);
  for (std::uint8_t v : data) ra.Set(Reg::kRbrThr, v);
  ASSERT_TRUE(irq.WaitFor(true));
  std::vector<std::uint8_t> got;
  EXPECT_TRUE(rb.DrainUntil(data.size(), &got));
  EXPECT_EQ(got, data);
}

// An interrupt handler run inside SetLevel itself, on whatever thread the
// model raises its line from, calling straight back into the model. It acts
// on rising edges only, so it also shows that none is lost.
class InlineHandler : public IrqLine {
 public:
  explicit InlineHandler(Uart16550Model& uart) : uart_(uart) {}
  // The lock is released before the register writes because enabling an interrupt can call
  // SetLevel on this same thread, and SetLevel takes the same non-recursive mutex.
  void Start(std::vector<std::uint8_t> data) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.assign(data.begin(), data.end());
    }
    uart_.Write(Reg::kIer, Ier::kRxData);
    // Turning this interrupt on while THR is empty raises it at once, which is what starts the
    // transmission; no byte is written here directly.
    uart_.Write(Reg::kIer, Ier::kRxData | Ier::kThrEmpty);
  }
  void SetLevel(bool high) override {
    // Returns ahead of the lock, so a falling edge caused by the handler's own register accesses
    // does not try to take the mutex a second time.
    if (!high) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    // Services until IIR reports nothing pending. Leaving with a cause outstanding would keep the
    // line high, and with no new rising edge the handler would not be called again. The limit
    // turns an endless interrupt into a failed test instead of a hang.
    for (int round = 0; round < 1000; ++round) {
      const std::uint8_t iir = uart_.Read(Reg::kIirFcr);
      if (iir & Iir::kNoInterrupt) break;
      if ((iir & Iir::kIdMask) == Iir::kThrEmpty) {
        // A THR-empty interrupt means the transmit FIFO has room for sixteen. With nothing left to
        // send the loop writes nothing, and the IIR read has already cleared this cause.
        for (unsigned i = 0; i < kFifoDepth && !pending_.empty(); ++i) {
          uart_.Write(Reg::kRbrThr, pending_.front());
          pending_.pop_front();
        }
      } else {
        while (uart_.Read(Reg::kLsr) & Lsr::kDataReady) received_.push_back(uart_.Read(Reg::kRbrThr));
      }
    }
  }
  // Returns a copy made under the lock, because the handler may be appending on another thread
  // while the test polls.
  std::vector<std::uint8_t> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  Uart16550Model& uart_;
  std::mutex mutex_;
  std::deque<std::uint8_t> pending_;
  std::vector<std::uint8_t> received_;
  int calls_ = 0;
};

TEST_P(ModelCable, HandlerCallingBackFromSetLevelOnBothEnds) {
  InlineHandler ha(a), hb(b);
  for (Regs* r : {&ra, &rb}) {
    r->Program(GetParam() == TimeMode::kPaced ? 48 : 1, k8N1);
    r->Set(Reg::kIirFcr, Fcr::kEnable | 0x80);
    // On PC-style wiring OUT2 gates the UART's interrupt output, so without it the handlers would
    // not see an edge.
    r->Set(Reg::kMcr, Mcr::kOut2);
  }
  a.SetIrqLine(&ha);
  b.SetIrqLine(&hb);
  // 48 characters of 10 bits at 2400 baud (115200 / 48) take about 0.2 seconds.
  const std::size_t n = GetParam() == TimeMode::kPaced ? 48 : 5000;
  const auto ab = Pattern(n, 5), ba = Pattern(n, 50);
  // Each end starts on its own thread, so both handlers can be active together and a lock-order
  // deadlock between the two models would show up as a hang.
  std::thread ta([&] { ha.Start(ab); });
  std::thread tb([&] { hb.Start(ba); });
  ta.join();
  tb.join();
  EXPECT_TRUE(Eventually([&] { return ha.Received().size() >= n && hb.Received().size() >= n; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(hb.Received(), ab);
  EXPECT_EQ(ha.Received(), ba);
  // The handlers are locals and die at the end of this test, while the models belong to the
  // fixture and outlive them, so the pointers must be cleared first.
  a.SetIrqLine(nullptr);
  b.SetIrqLine(nullptr);
}

INSTANTIATE_TEST_SUITE_P(ModelModes, ModelCable, ::testing::Values(TimeMode::kUnpaced, TimeMode::kPaced),
                         [](const auto& info) { return info.param == TimeMode::kPaced ? "Paced" : "Unpaced"; });

class ModelPacedCable : public ::testing::Test {
 protected:
  ModelPacedCable() : a(ModelOptions(TimeMode::kPaced)), b(ModelOptions(TimeMode::kPaced)), cable(a, b), ra(a), rb(b) {
    for (Regs* r : {&ra, &rb}) {
      r->Program(1, k8N1);
      r->Set(Reg::kIirFcr, Fcr::kEnable);
    }
  }
  Uart16550Model a, b;
  NullModemCable cable;
  Regs ra, rb;
};

// At the largest divisor a character of 10 bits takes 10 * 65535 / 115200, about 5.7 seconds, long
// enough to look at the state halfway. THR is empty but the transmitter is not, and
// TakeTransmitted lists nothing until the character has gone out completely.
TEST_F(ModelPacedCable, ACharacterIsOnTheLineForItsCharacterTime) {
  ra.SetDivisor(0xFFFF);  // 5.7 s per character
  ra.Set(Reg::kRbrThr, 's');
  EXPECT_EQ(ra.Get(Reg::kLsr) & (Lsr::kThrEmpty | Lsr::kTxEmpty), Lsr::kThrEmpty) << "in the shift register";
  EXPECT_EQ(b.Peek().rxLevel, 0u);
  EXPECT_TRUE(a.TakeTransmitted().empty());
  // The new rate has to apply to the character already being shifted; otherwise the wait below
  // would last for most of the old character time.
  ra.SetDivisor(1);  // what is left of it now goes at 115200
  ASSERT_TRUE(Eventually([&] { return b.Peek().rxLevel == 1; }));
  EXPECT_EQ(rb.Get(Reg::kRbrThr), 's');
  EXPECT_EQ(a.TakeTransmitted(), std::vector<std::uint8_t>{'s'});
}

TEST_F(ModelPacedCable, AFarEndToldOnlyOfTheCharactersBeforeItsTriggerRaisesItsInterruptThere) {
  // Once the far end has seen the character that reaches its trigger, the
  // ones queued behind it are pushed without telling it.
  RecordingIrq irq;
  const Detached detached{b};  // before the line goes, however the test ends
  b.SetIrqLine(&irq);
  rb.Set(Reg::kIirFcr, Fcr::kEnable | (2u << Fcr::kTriggerShift));  // trigger 8
  rb.Set(Reg::kIer, Ier::kRxData);
  rb.Set(Reg::kMcr, Mcr::kOut2);
  // 200 baud: the writes below are done long before the eighth character
  // lands, and well within the four character times (200 ms) of the
  // timeout, however late the host runs this thread.
  ra.SetDivisor(576);
  rb.SetDivisor(576);
  const auto data = Pattern(16, 5);
  for (std::uint8_t v : data) ra.Set(Reg::kRbrThr, v);
  ASSERT_TRUE(irq.WaitFor(true));
  EXPECT_EQ(rb.IirId(), Iir::kRxData) << "raised by the trigger, not by the timeout";
  std::vector<std::uint8_t> got;
  EXPECT_TRUE(rb.DrainUntil(data.size(), &got));
  EXPECT_EQ(got, data);
}

TEST_F(ModelPacedCable, AReceiverThatIsNotReadOverrunsAsOnAWire) {
  const auto data = Pattern(20, 9);
  // Seventeen fit at once: the first moves to the shift register and sixteen fill the FIFO. The
  // remaining three are written once the FIFO has emptied.
  for (std::size_t i = 0; i < 17; ++i) ra.Set(Reg::kRbrThr, data[i]);
  ASSERT_TRUE(Eventually([&] { return (ra.Get(Reg::kLsr) & Lsr::kThrEmpty) != 0; }));
  for (std::size_t i = 17; i < data.size(); ++i) ra.Set(Reg::kRbrThr, data[i]);
  ASSERT_TRUE(Eventually([&] { return (ra.Get(Reg::kLsr) & Lsr::kTxEmpty) != 0; }));
  // Waits until all twenty are accounted for at the receiver, as stored or as overrun. The FIFO
  // keeps the first 16, so 20 - 16 = 4 overrun and the oldest characters survive.
  ASSERT_TRUE(Eventually([&] { return b.Counters().received + b.Counters().overruns == data.size(); }));
  EXPECT_EQ(b.Counters().overruns, 4u);
  EXPECT_TRUE(rb.Get(Reg::kLsr) & Lsr::kOverrun);
  EXPECT_EQ(rb.Drain(), std::vector<std::uint8_t>(data.begin(), data.begin() + 16));
}

// An interrupt line that, the next time the model asks whether it is served
// (a paced model asks in every access, before it works out its next wake),
// looks at the model's line as the far end would from another thread at that
// moment: it takes the transmitter's queue on, as the line's time runs, until
// at most the shift register is busy.
class FarEndLooksDuringAnAccess : public RecordingIrq {
 public:
  explicit FarEndLooksDuringAnAccess(Uart16550Model& uart) : uart_(uart) {}
  void LookDuringNextAccess() { armed_ = true; }
  bool Looked() const { return looked_; }
  bool Served() const override {
    if (!armed_.exchange(false)) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      const TimePoint now = uart_.LineNow();
      auto w = uart_.LineOut()->Lock();
      w->Advance(now);
      if (w->QueueSize() <= 1) {
        looked_ = true;
        break;
      }
    }
    return false;
  }

 private:
  Uart16550Model& uart_;
  mutable std::atomic<bool> armed_{false};
  mutable std::atomic<bool> looked_{false};
};

// Nothing tells a paced transmitter that the far end took its queue on, so
// the THRE that such a look brought in the middle of an access must still
// come on the model's own timer, with no further access to bring it.
TEST_F(ModelPacedCable, ThreThatTheFarEndsLookBroughtDuringAnAccessStillInterrupts) {
  FarEndLooksDuringAnAccess irq(a);
  const Detached detached{a};  // before it goes, however the test ends
  a.SetIrqLine(&irq);
  ra.SetDivisor(0xFFFF);  // 5.7 s per character: both writes find the first in the shift register
  ra.Set(Reg::kMcr, Mcr::kOut2);
  ra.Set(Reg::kIer, Ier::kThrEmpty);
  ASSERT_TRUE(irq.WaitFor(true));
  ra.Set(Reg::kRbrThr, 'x');
  ra.Set(Reg::kRbrThr, 'y');
  ASSERT_FALSE(irq.Level());
  // 115200 by hand, so that the access that makes the first character end
  // within a character time is the last one.
  ra.Set(Reg::kLcr, k8N1 | Lcr::kDlab);
  ra.Set(Reg::kDll, 1);
  irq.LookDuringNextAccess();
  ra.Set(Reg::kDlm, 0);
  ASSERT_TRUE(irq.Looked()) << "the first character did not end during the access";
  EXPECT_TRUE(irq.WaitFor(true)) << "THRE came with no wake to tell of it";
  ra.Set(Reg::kLcr, k8N1);
  EXPECT_EQ(ra.IirId(), Iir::kThrEmpty);
}

// An interrupt line whose handler stands behind it: the model holds its line
// for it. The test's own thread plays the handler.
class ServedIrq : public RecordingIrq {
 public:
  bool Served() const override { return true; }
};

// A recorder that, once armed, keeps the thread that lowers the model's
// interrupt (it is told under the model's lock, in the middle of the access)
// until the line has run `span` on from that moment, or for 50 ms when the
// line stands: a host that takes the thread away right there.
class StopsTheThreadAtTheFall final : public QuietObserver {
 public:
  StopsTheThreadAtTheFall(const Uart16550Model& uart, Duration span) : uart_(uart), span_(span) {}
  void Arm() { armed_ = true; }
  void InterruptChanged(bool high, TimePoint at) override {
    if (high || !armed_.exchange(false)) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < until && uart_.LineNow() < at + span_) {
    }
  }

 private:
  const Uart16550Model& uart_;
  const Duration span_;
  std::atomic<bool> armed_{false};
};

// A served receive interrupt holds the line; when a read lowers it, the hold
// of the wake that the fall brings nearer (the FIFO reaching its trigger
// again) must be in place before the interrupt's own hold goes, or the line
// runs on to a later wake past the FIFO's room while the host keeps the
// reading thread away.
TEST_F(ModelPacedCable, AReadThatLowersAServedInterruptLetsTheLineRunNoFurtherThanTheNextWake) {
  ServedIrq irq;
  const Duration charTime = b.Format().CharacterTime();
  StopsTheThreadAtTheFall stopper(b, charTime * 5);
  const Detached detached{b};  // before they go, however the test ends
  b.SetIrqLine(&irq);
  b.SetObserver(&stopper);
  rb.Set(Reg::kIirFcr, Fcr::kEnable | 0xC0);  // trigger 14
  rb.Set(Reg::kMcr, Mcr::kOut2);
  rb.Set(Reg::kIer, Ier::kRxData);  // the next wake is then the character timeout, far off
  // 17 and then 14 more: room in the transmitter whether the line stands
  // with 14 or 15 characters received.
  const auto data = Pattern(31, 5);
  // Loaded while a character takes 5.7 s, so that they follow one another
  // on the line with no gap however slow the writes.
  ra.SetDivisor(0xFFFF);
  for (std::size_t i = 0; i < 17; ++i) ra.Set(Reg::kRbrThr, data[i]);
  ra.SetDivisor(1);
  // Raised at the 14th character; the line stands before the 16th.
  ASSERT_TRUE(irq.WaitFor(true));
  for (std::size_t i = 17; i < data.size(); ++i) ra.Set(Reg::kRbrThr, data[i]);
  std::vector<std::uint8_t> got;
  while (b.Peek().rxLevel > 14) got.push_back(rb.Get(Reg::kRbrThr));
  ASSERT_EQ(b.Peek().rxLevel, 14u) << "at the trigger";
  stopper.Arm();
  got.push_back(rb.Get(Reg::kRbrThr));  // below the trigger: the interrupt falls
  ASSERT_TRUE(Eventually([&] {
    const auto more = rb.Drain();
    got.insert(got.end(), more.begin(), more.end());
    return got.size() + b.Counters().overruns >= data.size();
  }));
  EXPECT_EQ(b.Counters().overruns, 0u);
  EXPECT_EQ(got, data);
}

TEST(ModelLoopbackMode, ModemOutputsFeedTheInputs) {
  Uart16550Model uart(ModelOptions(TimeMode::kUnpaced));
  Regs regs(uart);
  regs.Set(Reg::kMcr, Mcr::kLoopback);
  regs.Get(Reg::kMsr);
  struct Step {
    std::uint8_t mcr;
    std::uint8_t msr;
  };
  // The rows run in order, and each expected MSR holds the deltas against the row before, so they
  // cannot be reordered or run alone. OUT1 shows no delta when it rises, only the trailing edge
  // when it falls, and the last row drops three lines together.
  const Step steps[] = {
      {Mcr::kRts, Msr::kCts | Msr::kDeltaCts},
      {Mcr::kRts | Mcr::kDtr, Msr::kCts | Msr::kDsr | Msr::kDeltaDsr},
      {Mcr::kRts | Mcr::kDtr | Mcr::kOut1, Msr::kCts | Msr::kDsr | Msr::kRi},
      {Mcr::kRts | Mcr::kDtr, Msr::kCts | Msr::kDsr | Msr::kTrailingRi},
      {Mcr::kRts | Mcr::kDtr | Mcr::kOut2, Msr::kCts | Msr::kDsr | Msr::kDcd | Msr::kDeltaDcd},
      {0, Msr::kDeltaCts | Msr::kDeltaDsr | Msr::kDeltaDcd},
  };
  for (const Step& s : steps) {
    // Loopback is written again with every step, since leaving it out would reconnect the inputs
    // to the pins.
    regs.Set(Reg::kMcr, Mcr::kLoopback | s.mcr);
    EXPECT_EQ(regs.Get(Reg::kMsr), s.msr) << "MCR 0x" << std::hex << int(s.mcr);
  }
}

// Unlike the chip's own loopback mode, where DCD follows OUT2, the plug drives both DSR and DCD
// from DTR. The data also passes through the real transmitter, so TakeTransmitted lists it.
TEST(ModelLoopbackPlug, ReturnsDataAndWiresRtsToCtsAndDtrToDsrDcd) {
  Uart16550Model uart(ModelOptions(TimeMode::kUnpaced));
  LoopbackPlug plug(uart);
  Regs regs(uart);
  regs.Program(1, k8N1);
  regs.Set(Reg::kIirFcr, Fcr::kEnable);
  regs.Get(Reg::kMsr);
  regs.Set(Reg::kMcr, Mcr::kRts);
  EXPECT_EQ(regs.Get(Reg::kMsr), Msr::kCts | Msr::kDeltaCts);
  regs.Set(Reg::kMcr, Mcr::kRts | Mcr::kDtr);
  EXPECT_EQ(regs.Get(Reg::kMsr), Msr::kCts | Msr::kDsr | Msr::kDcd | Msr::kDeltaDsr | Msr::kDeltaDcd);
  for (std::uint8_t v : {'p', 'l', 'u', 'g'}) regs.Set(Reg::kRbrThr, v);
  EXPECT_EQ(regs.Drain(), (std::vector<std::uint8_t>{'p', 'l', 'u', 'g'}));
  EXPECT_EQ(uart.TakeTransmitted(), (std::vector<std::uint8_t>{'p', 'l', 'u', 'g'}));
}

}  // namespace
}  // namespace machine::uart16550::test
