// Line faults at the chip, on every kind of line side and in both time
// modes: what the receiver's registers and counters show of characters that
// crossed a faulty cable, loopback plug or host line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <tuple>

#include "machine/uart16550/endpoints.h"
#include "tests/machine/uart_test_support.h"
#include "tests/support/loopback_listener.h"

namespace machine::uart16550::test {
namespace {

// The sides differ in who transmits: with kCable a second model does, with kPlug the receiver
// hears its own transmitter, and with kTcp a socket peer writes the bytes.
enum class Side { kCable, kPlug, kTcp };

const char* Name(Side side) { return side == Side::kCable ? "Cable" : side == Side::kPlug ? "Plug" : "Tcp"; }

using Listener = test_support::LoopbackListener;

// What a recorder of the receiving port hears (a trace's events).
class Heard final : public LineObserver {
 public:
  void Attached(const PortState&, TimePoint) override {}
  void LineCharacter(Direction, std::uint8_t, const LineFormat&, TimePoint) override {}
  void LineBreak(Direction, bool, TimePoint) override {}
  // The error bits are ORed together, so the tally tells which errors appeared on some character
  // but not on how many.
  void Received(const ReceivedChar& c, TimePoint) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++received_;
    errors_ |= c.errors;
  }
  // One call can report several lost characters, so the amount is added rather than the calls
  // counted.
  void Overrun(std::uint64_t lost, TimePoint) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_ += lost;
  }
  void SettingsChanged(const LineFormat&, TimePoint) override {}
  void OutputsChanged(std::uint8_t, TimePoint) override {}
  // Each call counts as one change, whichever input moved; a pulse is therefore two, one for each
  // edge.
  void InputsChanged(std::uint8_t, TimePoint) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++inputChanges_;
  }
  void InterruptChanged(bool, TimePoint) override {}

  struct Tally {
    std::uint64_t received, lost, inputChanges;
    std::uint8_t errors;
  };
  // The four values are copied under one lock so that they belong to the same moment. The
  // initializer follows the member order of Tally, and swapping two of the counters there would
  // still compile.
  Tally Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {received_, lost_, inputChanges_, errors_};
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t received_ = 0, lost_ = 0, inputChanges_ = 0;
  std::uint8_t errors_ = 0;
};

struct FaultCase {
  const char* name;
  LineFaults faults;
  // What the receiver shows once the four characters crossed.
  std::function<std::uint64_t(const LineCounters&)> counted;  // reaches 4
  // Compared exactly within the line error mask, so an error bit not listed here fails the case
  // too.
  std::uint8_t lsr;       // LSR bits seen (OE, PE, FE, BI)
  std::uint8_t msrDeltas; // MSR delta bits seen
  std::size_t readable;   // characters in the FIFO
};

// The pointer to member selects the one setting to change; the others keep their defaults, so a
// case shows a single fault.
LineFaults With(double LineFaults::*field, double value) {
  LineFaults f;
  f.*field = value;
  return f;
}

// A rate of 1 makes the outcome certain for each character. For the 0.08 skew, the stop bit of an
// 8N1 frame is sampled 9.5 receiver bits in, which is about 9.5 / 1.08 = 8.8 sender bits. That
// still lies in the top data bit, which is 0 for the letters A to D, so the stop bit reads as a
// space and gives a framing error.
const FaultCase kFaults[] = {
    {"Break", With(&LineFaults::breakRate, 1), [](const LineCounters& c) { return c.breaksReceived; }, Lsr::kBreak,
     0, 4},
    {"Drop", With(&LineFaults::dropRate, 1), [](const LineCounters& c) { return c.dropped; }, 0, 0, 0},
    {"Overrun", With(&LineFaults::overrunRate, 1), [](const LineCounters& c) { return c.overruns; }, Lsr::kOverrun,
     0, 0},
    {"Glitch", With(&LineFaults::glitchRate, 1), [](const LineCounters& c) { return c.received; }, 0, 0, 4},
    {"FastClock", With(&LineFaults::clockSkew, 0.08), [](const LineCounters& c) { return c.framingErrors; },
     Lsr::kFramingError, 0, 4},
};

class FaultySide : public ::testing::TestWithParam<std::tuple<FaultCase, Side, TimeMode>> {};

TEST_P(FaultySide, ShowsInTheReceiversRegisters) {
  const FaultCase& c = std::get<0>(GetParam());
  const Side side = std::get<1>(GetParam());
  const TimeMode mode = std::get<2>(GetParam());
  Uart16550Model receiver(ModelOptions(mode));
  Uart16550Model sender(ModelOptions(mode));
  Regs rx(receiver);
  Regs tx(sender);
  rx.Program(1, k8N1);
  // With the FIFO on, all four characters can wait until the drain at the end; without it, later
  // ones would overrun the single receive register and blur the result.
  rx.Set(Reg::kIirFcr, Fcr::kEnable);
  rx.Set(Reg::kMcr, Mcr::kDtr | Mcr::kRts);  // a host line's far end sends while it sees them
  tx.Program(1, k8N1);
  tx.Set(Reg::kIirFcr, Fcr::kEnable);
  // The faults and the observer are in place before a line is attached, so the first character
  // already meets both.
  receiver.SetLineFaults(c.faults, 1);
  Heard heard;
  receiver.SetObserver(&heard);

  // Declared after the models and outside the switch: the line lasts for the whole test and is
  // destroyed before the models it refers to.
  std::unique_ptr<NullModemCable> cable;
  std::unique_ptr<LoopbackPlug> plug;
  std::unique_ptr<TcpEndpoint> tcp;
  Listener listener;
  int peer = -1;
  switch (side) {
    case Side::kCable:
      cable = std::make_unique<NullModemCable>(sender, receiver);
      for (char ch : std::string("ABCD")) tx.Set(Reg::kRbrThr, static_cast<std::uint8_t>(ch));
      break;
    case Side::kPlug:
      plug = std::make_unique<LoopbackPlug>(receiver);
      for (char ch : std::string("ABCD")) rx.Set(Reg::kRbrThr, static_cast<std::uint8_t>(ch));
      break;
    case Side::kTcp: {
      std::string error;
      tcp = TcpEndpoint::Connect(receiver, "127.0.0.1", listener.Port(), &error);
      ASSERT_NE(tcp, nullptr) << error;
      peer = listener.Accept();
      ASSERT_GE(peer, 0);
      ASSERT_EQ(write(peer, "ABCD", 4), 4);
      break;
    }
  }
  // Reading LSR clears its error bits and reading MSR clears its deltas, so each poll is ORed in;
  // keeping just the last read would lose what earlier polls saw.
  std::uint8_t lsr = 0;
  std::uint8_t msr = 0;
  ASSERT_TRUE(Eventually([&] {
    lsr |= rx.Get(Reg::kLsr);
    msr |= rx.Get(Reg::kMsr);
    return c.counted(receiver.Counters()) >= 4;
  })) << "counted " << c.counted(receiver.Counters());
  // The poll reads the registers before it checks the counter, so a fault that lands between the
  // two steps shows only in this further read.
  lsr |= rx.Get(Reg::kLsr);
  msr |= rx.Get(Reg::kMsr);
  EXPECT_EQ(lsr & Lsr::kLineErrors, c.lsr) << std::hex << int{lsr};
  // Which input pulses is left to the draw, so the check asks for some delta bit and not for a
  // particular one.
  if (c.faults.glitchRate > 0) {
    EXPECT_NE(msr & Msr::kDeltas, 0) << std::hex << int{msr};
  }
  EXPECT_EQ(rx.Drain().size(), c.readable);
  // The trace hears each fault where the chip shows it.
  const Heard::Tally tally = heard.Get();
  EXPECT_EQ(tally.received, c.readable);
  EXPECT_EQ(tally.errors, c.lsr & Lsr::kCharErrors);
  // The mask is applied before the conditional, so this expects four lost characters in the
  // overrun case and none otherwise.
  EXPECT_EQ(tally.lost, c.lsr & Lsr::kOverrun ? 4u : 0u);
  if (c.faults.glitchRate > 0) {
    // Four characters with one pulse each make 4 x 2 = 8 changes. It is a lower bound because
    // attaching the line can move inputs as well.
    EXPECT_GE(tally.inputChanges, 8u) << "a pulse each, beside the cable's own changes";
  }
  // The recorder is destroyed before the receiver, so it must be detached while both still exist.
  receiver.SetObserver(nullptr);
  tcp.reset();
  if (peer >= 0) close(peer);
}

INSTANTIATE_TEST_SUITE_P(Sides, FaultySide,
                         ::testing::Combine(::testing::ValuesIn(kFaults),
                                            ::testing::Values(Side::kCable, Side::kPlug, Side::kTcp),
                                            ::testing::Values(TimeMode::kUnpaced, TimeMode::kPaced)),
                         [](const ::testing::TestParamInfo<std::tuple<FaultCase, Side, TimeMode>>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so all three parameters take part, as in Break_Cable_Paced.
                           return std::string(std::get<0>(info.param).name) + "_" + Name(std::get<1>(info.param)) +
                                  "_" + (std::get<2>(info.param) == TimeMode::kPaced ? "Paced" : "Unpaced");
                         });

// The loopback mode's path inside the chip is no line: it stays clean.
TEST(FaultySide, TheInternalLoopbackIsNoLine) {
  Uart16550Model uart(ModelOptions(TimeMode::kUnpaced));
  Regs regs(uart);
  regs.Program(1, k8N1);
  regs.Set(Reg::kIirFcr, Fcr::kEnable);
  regs.Set(Reg::kMcr, Mcr::kLoopback);
  // At this rate each character on a real line would arrive as a break, so four intact letters
  // show that the internal path bypasses the faults.
  uart.SetLineFaults(With(&LineFaults::breakRate, 1), 1);
  for (char ch : std::string("ABCD")) regs.Set(Reg::kRbrThr, static_cast<std::uint8_t>(ch));
  std::vector<std::uint8_t> got;
  // One drain may return only part of the text, so the pieces are collected until four bytes are
  // there.
  ASSERT_TRUE(Eventually([&] {
    for (auto b : regs.Drain()) got.push_back(b);
    return got.size() >= 4;
  }));
  EXPECT_EQ(std::string(got.begin(), got.end()), "ABCD");
  EXPECT_EQ(uart.Counters().breaksReceived, 0u);
}

}  // namespace
}  // namespace machine::uart16550::test
