// The register core alone: no wire, no clock, no lock. Times are arbitrary
// points handed in, as the model would tell them.
#include <gtest/gtest.h>

#include <functional>

#include "machine/uart16550/register_core.h"

namespace machine::uart16550::test {
namespace {

// Checks what a RegisterCore returns from its registers when its state is set by hand. Each table
// case builds a core with FifoCore, applies its setUp and reads IIR once, so a row names the
// pending sources and the one that must win. The plain tests walk one core through several reads,
// where order matters: reading IIR, LSR, RBR or MSR can change what the next read returns.
const TimePoint kAt{};

// Sets the queue's mode and the fcr field separately, since no FCR write is made here to do both.
// A core from here reads IIR with 0xC0 added; a default-constructed one does not.
RegisterCore FifoCore(unsigned trigger) {
  RegisterCore core;
  core.rx.SetFifoMode(true, trigger);
  core.fcr = Fcr::kEnable;
  return core;
}

struct IdCase {
  const char* name;
  std::function<void(RegisterCore&)> setUp;
  std::uint8_t iir;  // as read, FIFO bits included
};

class RegisterCoreIir : public ::testing::TestWithParam<IdCase> {};

TEST_P(RegisterCoreIir, ReportsTheHighestPrioritySource) {
  RegisterCore core = FifoCore(4);
  GetParam().setUp(core);
  EXPECT_EQ(core.ReadIir(), GetParam().iir);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RegisterCoreIir,
    ::testing::Values(
        IdCase{"Idle", [](RegisterCore&) {}, 0xC1},
        IdCase{"DataBelowTriggerIsNotReported",
               [](RegisterCore& c) {
                 c.ier = Ier::kRxData;
                 c.rx.Deliver({'a', 0}, kAt);
               },
               0xC1},
        IdCase{"DataAtTrigger",
               [](RegisterCore& c) {
                 c.ier = Ier::kRxData;
                 for (char v : {'a', 'b', 'c', 'd'}) c.rx.Deliver({static_cast<std::uint8_t>(v), 0}, kAt);
               },
               0xC0 | Iir::kRxData},
        IdCase{"LineStatusAboveData",
               [](RegisterCore& c) {
                 // Four characters reach the trigger and each carries an error, so both enabled
                 // sources are pending and the answer shows which one wins.
                 c.ier = Ier::kRxData | Ier::kLineStatus;
                 for (int i = 0; i < 4; ++i) c.rx.Deliver({0, Lsr::kParityError}, kAt);
               },
               0xC0 | Iir::kLineStatus},
        IdCase{"ThrEmptyAboveModemStatus",
               [](RegisterCore& c) {
                 c.ier = Ier::kThrEmpty | Ier::kModemStatus;
                 c.threPending = true;
                 c.msr = Msr::kDeltaCts;
               },
               0xC0 | Iir::kThrEmpty},
        IdCase{"ModemStatus",
               [](RegisterCore& c) {
                 c.ier = Ier::kModemStatus;
                 c.msr = Msr::kDeltaCts | Msr::kCts;
               },
               0xC0 | Iir::kModemStatus},
        IdCase{"DisabledSourcesAreNotReported",
               [](RegisterCore& c) {
                 // ier is left as constructed, so the conditions raised here must leave IIR
                 // reading as idle.
                 c.threPending = true;
                 c.msr = Msr::kDeltaCts;
                 c.rx.Deliver({0, Lsr::kFramingError}, kAt);
               },
               0xC1}),
    [](const ::testing::TestParamInfo<IdCase>& info) { return info.param.name; });

TEST(RegisterCore, ReadingIirClearsTheThrEmptySourceItReports) {
  RegisterCore core;
  // The count includes the character in the shift register: at 2 one still waits behind it, so
  // enabling the source on the next line raises nothing.
  core.UpdateThre(2);
  core.WriteIer(Ier::kThrEmpty);
  EXPECT_EQ(core.ReadIir(), Iir::kNoInterrupt) << "a FIFO load is not empty";
  core.UpdateThre(1);  // the last character moved to the shift register
  EXPECT_EQ(core.ReadIir(), Iir::kThrEmpty);
  EXPECT_EQ(core.ReadIir(), Iir::kNoInterrupt);
  core.UpdateThre(0);
  EXPECT_EQ(core.ReadIir(), Iir::kNoInterrupt) << "THRE rose once, not again when the shift register empties";
}

TEST(RegisterCore, EnablingThrEmptyWhileEmptyRaisesItAtOnce) {
  RegisterCore core;
  core.UpdateThre(0);
  core.WriteIer(Ier::kThrEmpty);
  EXPECT_EQ(core.InterruptId(), Iir::kThrEmpty);
  RegisterCore busy;
  busy.UpdateThre(3);
  busy.WriteIer(Ier::kThrEmpty);
  EXPECT_EQ(busy.InterruptId(), Iir::kNoInterrupt);
  EXPECT_EQ(core.ier, Ier::kThrEmpty);
  core.WriteIer(0xFF);
  EXPECT_EQ(core.ier, Ier::kMask) << "bits 4-7 read 0";
}

TEST(RegisterCore, LsrFollowsTheQueueAndReadingItClearsTheErrors) {
  struct Row {
    std::size_t queued;
    std::uint8_t lsr;
  };
  // The first queued character sits in the shift register, so 1 leaves THR empty but the
  // transmitter busy, and 2 fills both.
  for (const Row& row : {Row{0, Lsr::kThrEmpty | Lsr::kTxEmpty}, Row{1, Lsr::kThrEmpty}, Row{2, 0}}) {
    RegisterCore core;
    core.UpdateThre(row.queued);
    EXPECT_EQ(core.Lsr(), row.lsr) << row.queued << " queued";
  }
  RegisterCore core = FifoCore(1);
  core.UpdateThre(0);
  core.rx.Deliver({0, Lsr::kFramingError}, kAt);
  core.rx.SetOverrun();
  const std::uint8_t expect =
      Lsr::kDataReady | Lsr::kOverrun | Lsr::kFramingError | Lsr::kThrEmpty | Lsr::kTxEmpty | Lsr::kFifoError;
  // This read clears the overrun and the framing error it reports. The FIFO error bit stays until
  // ReadRbr takes the errored character out.
  EXPECT_EQ(core.ReadLsr(), expect);
  EXPECT_EQ(core.ReadLsr(), Lsr::kDataReady | Lsr::kThrEmpty | Lsr::kTxEmpty | Lsr::kFifoError)
      << "the errored character is still in the FIFO";
  // Starts at something other than the delivered 0, so a read that stored nothing would show.
  std::uint8_t value = 0xAA;
  EXPECT_TRUE(core.ReadRbr(kAt, &value));
  EXPECT_EQ(value, 0);
  EXPECT_EQ(core.ReadLsr(), Lsr::kThrEmpty | Lsr::kTxEmpty);
}

TEST(RegisterCore, AnEmptyRbrReadsItsLastValue) {
  RegisterCore core = FifoCore(1);
  core.rx.Deliver({'x', 0}, kAt);
  std::uint8_t value = 0;
  EXPECT_TRUE(core.ReadRbr(kAt, &value));
  EXPECT_EQ(value, 'x');
  EXPECT_FALSE(core.ReadRbr(kAt, &value));
  EXPECT_EQ(value, 'x');
}

TEST(RegisterCore, ModemInputsSetDeltasForEveryChangeSinceTheLastLook) {
  const int origin = 0;
  RegisterCore core;
  // The four numbers count changes, CTS first and RI third. Passing the same origin again makes
  // later calls compare with the counts before them.
  core.UpdateModemInputs({Msr::kCts | Msr::kRi, {1, 0, 1, 0}}, &origin);
  EXPECT_EQ(core.ReadMsr(), Msr::kCts | Msr::kRi | Msr::kDeltaCts) << "a new origin: its levels, not its history";
  EXPECT_EQ(core.ReadMsr(), Msr::kCts | Msr::kRi);
  // CTS pulsed off and on again between two looks; RI went off.
  core.UpdateModemInputs({Msr::kCts, {3, 0, 2, 0}}, &origin);
  // The CTS count went from 1 to 3 with its level unchanged, so the delta must come from the
  // count. The RI count went from 1 to 2 and the line ended low, which is its trailing edge.
  EXPECT_EQ(core.ReadMsr(), Msr::kCts | Msr::kDeltaCts | Msr::kTrailingRi);
  // RI coming on is no trailing edge.
  core.UpdateModemInputs({Msr::kCts | Msr::kRi, {3, 0, 3, 0}}, &origin);
  EXPECT_EQ(core.ReadMsr(), Msr::kCts | Msr::kRi);
  // Nothing moved: nothing set.
  core.UpdateModemInputs({Msr::kCts | Msr::kRi, {3, 0, 3, 0}}, &origin);
  EXPECT_EQ(core.ReadMsr(), Msr::kCts | Msr::kRi);
}

}  // namespace
}  // namespace machine::uart16550::test
