// The controller never loops on a line that stays high with nothing served:
// it masks the line as stuck, counts it and logs it once; a line that falls
// between deliveries is served as long as it likes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interrupt_fixture.h"
#include "machine/machine_log.h"

namespace {

using hostmachine_test::InterruptFixture;
using hostmachine_test::kBoundMs;
using hostmachine_test::kIrq;
using hostmachine_test::kSysIntr;
using machine::InterruptController;

class StuckLineTest : public InterruptFixture {
 protected:
  void SetUp() override {
    InterruptFixture::SetUp();
    // Only the controller's lines: others (the scheduling class chosen) may
    // come from any thread at any time.
    previousSink = machine::SetLogSink([this](const std::string& line) {
      if (line.rfind("IRQ ", 0) != 0) return;
      std::lock_guard<std::mutex> hold(logMutex);
      logLines.push_back(line);
    });
  }
  void TearDown() override {
    InterruptFixture::TearDown();
    machine::SetLogSink(previousSink);
  }

  bool BecomesStuck() {
    return test_support::EventuallyOnPlatform([&] { return Status().stuck; }, kBoundMs * 2, 1);
  }
  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> hold(logMutex);
    return logLines;
  }
  // The report is logged just after the line is masked.
  std::vector<std::string> AwaitLogLines(std::size_t count) {
    test_support::EventuallyOnPlatform([&] { return LogLines().size() >= count; }, kBoundMs, 1);
    return LogLines();
  }

  machine::LogSink previousSink;
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

// A driver that finds nothing of its own and acknowledges, again and again,
// as one of two plain devices on one IRQ does for the other's interrupt.
TEST_F(StuckLineTest, ALineAcknowledgedOverAndOverWithoutFallingIsMaskedAndReportedOnce) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> acknowledged{0};
  std::thread driver([&] {
    while (!stop) {
      if (kernel::WaitForObject(event, 20) != WAIT_OBJECT_0) continue;
      ++acknowledged;
      kernel::AcknowledgeInterrupt(kSysIntr);
    }
  });
  Line().SetLevel(true);
  const bool stuck = BecomesStuck();
  stop = true;
  driver.join();
  ASSERT_TRUE(stuck);
  EXPECT_EQ(pc->Interrupts().StuckLinesMasked(), 1u);
  EXPECT_EQ(Status().deliveries, InterruptController::kStuckDeliveries);
  EXPECT_TRUE(Quiet(event));
  const std::vector<std::string> lines = AwaitLogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("IRQ " + std::to_string(kIrq)), std::string::npos) << lines[0];
}

TEST_F(StuckLineTest, AHandlerThatServesNothingCannotSpinTheController) {
  pc->Interrupts().AddHandler(kIrq, [] { return InterruptController::kNop; });
  Line().SetLevel(true);
  ASSERT_TRUE(BecomesStuck());
  EXPECT_EQ(pc->Interrupts().StuckLinesMasked(), 1u);
  EXPECT_EQ(Status().deliveries, InterruptController::kStuckDeliveries);
  EXPECT_EQ(AwaitLogLines(1).size(), 1u);
}

TEST_F(StuckLineTest, AStuckLineFiresAgainOnceItHasFallenAndIsReportedOnlyOnce) {
  std::atomic<bool> serve{false};
  pc->Interrupts().AddHandler(kIrq, [&] { return serve ? kSysIntr : InterruptController::kNop; });
  Line().SetLevel(true);
  ASSERT_TRUE(BecomesStuck());
  ASSERT_EQ(AwaitLogLines(1).size(), 1u);
  serve = true;
  Line().SetLevel(false);
  EXPECT_FALSE(Status().stuck);
  Line().SetLevel(true);
  ASSERT_TRUE(Signalled(event));
  EXPECT_EQ(Status().deliveries, InterruptController::kStuckDeliveries + 1);
  Line().SetLevel(false);
  kernel::AcknowledgeInterrupt(kSysIntr);
  EXPECT_EQ(LogLines().size(), 1u);
}

TEST_F(StuckLineTest, ALineThatFallsBetweenDeliveriesIsNeverMasked) {
  constexpr std::uint64_t kRounds = 3 * InterruptController::kStuckDeliveries;
  std::atomic<std::uint64_t> served{0};
  pc->Interrupts().AddHandler(kIrq, [&] {
    // Served: the source clears, and a new one is already pending.
    Line().SetLevel(false);
    if (++served < kRounds) Line().SetLevel(true);
    return InterruptController::kNop;
  });
  Line().SetLevel(true);
  ASSERT_TRUE(SettlesOutOfService(true));
  test_support::EventuallyOnPlatform([&] { return served >= kRounds; }, kBoundMs, 1);
  EXPECT_EQ(served.load(), kRounds);
  EXPECT_FALSE(Status().stuck);
  EXPECT_EQ(pc->Interrupts().StuckLinesMasked(), 0u);
  EXPECT_TRUE(LogLines().empty());
}

}  // namespace
