// The fiber mode delivers on the machine thread inline: a line raised inside
// a bus access is delivered on the accessing fiber as the access ends, a line
// that fires again at an acknowledgement is delivered in that call, and a
// raise from a host thread outside the machine still runs its delivery on the
// machine thread.
#include <gtest/gtest.h>

#include <atomic>

#include "fake_device.h"
#include "interrupt_fixture.h"
#include "machine/fibers.h"

namespace {

using hostmachine_test::FakeDevice;
using hostmachine_test::InterruptFixture;
using hostmachine_test::kIrq;
using hostmachine_test::kSysIntr;
using machine::InterruptController;
namespace fibers = machine::fibers;

constexpr std::uint64_t kPort = 0x3F8;
// A platform thread's priority, below the machine's own fibers.
constexpr int kThreadPriority = 200;

class InlineDelivery : public InterruptFixture {
 protected:
  void SetUp() override {
    if (!machine::FibersOn()) GTEST_SKIP() << "the fiber mode's delivery";
    InterruptFixture::SetUp();
    ASSERT_TRUE(pc->Io().Attach(kPort, 8, &device));
    // Reading the device's register 0 raises its line, as a model's access does.
    device.OnRead([this](std::uint64_t offset) {
      if (offset == 0) Line().SetLevel(true);
    });
  }
  void TearDown() override {
    if (!machine::FibersOn()) return;
    pc->Io().DetachAll(&device);
    InterruptFixture::TearDown();
  }

  // The handler notes where it ran and answers `answer`.
  void AddNotingHandler(std::uint32_t answer) {
    pc->Interrupts().AddHandler(kIrq, [this, answer] {
      ranOn = fibers::Current();
      ranOnMachineThread = fibers::OnMachineThread();
      atInterruptTime = pc->Interrupts().AtInterruptTime();
      return answer;
    });
  }

  FakeDevice device;
  std::atomic<fibers::Fiber*> ranOn{nullptr};
  std::atomic<bool> ranOnMachineThread{false};
  std::atomic<bool> atInterruptTime{false};
};

TEST_F(InlineDelivery, ALineRaisedInABusAccessIsDeliveredOnTheAccessingFiberAsTheAccessEnds) {
  AddNotingHandler(kSysIntr);
  fibers::Fiber* self = nullptr;
  std::uint64_t afterRead = 0, afterAcknowledge = 0, afterFall = 0;
  bool inServiceAfterFall = true;
  fibers::RunOnMachineThread(
      [&] {
        self = fibers::Current();
        pc->Io().Read(kPort);
        // No fiber switch since the access: the controller's fiber cannot have run.
        afterRead = Status().deliveries;
        kernel::AcknowledgeInterrupt(kSysIntr);  // still high: fires again, here
        afterAcknowledge = Status().deliveries;
        Line().SetLevel(false);
        kernel::AcknowledgeInterrupt(kSysIntr);
        afterFall = Status().deliveries;
        inServiceAfterFall = Status().inService;
      },
      kThreadPriority);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(afterRead, 1u);
  EXPECT_EQ(ranOn.load(), self);
  EXPECT_TRUE(atInterruptTime.load());
  EXPECT_EQ(afterAcknowledge, 2u);
  EXPECT_EQ(afterFall, 2u);
  EXPECT_FALSE(inServiceAfterFall);
  EXPECT_TRUE(Signalled(event));
  // Off the delivery, the fiber is not at interrupt time.
  bool laterAtInterruptTime = true;
  fibers::RunOnMachineThread([&] { laterAtInterruptTime = pc->Interrupts().AtInterruptTime(); }, kThreadPriority);
  EXPECT_FALSE(laterAtInterruptTime);
}

TEST_F(InlineDelivery, ARaiseFromAHostThreadOutsideTheMachineIsDeliveredOnTheMachineThread) {
  AddNotingHandler(kSysIntr);
  ASSERT_FALSE(fibers::OnMachineThread());
  pc->Io().Read(kPort);  // this thread's access raises the line
  ASSERT_TRUE(Signalled(event));
  EXPECT_TRUE(ranOnMachineThread.load());
  EXPECT_TRUE(atInterruptTime.load());
  Line().SetLevel(false);
  kernel::AcknowledgeInterrupt(kSysIntr);
  EXPECT_TRUE(SettlesOutOfService(true));
}

TEST_F(InlineDelivery, ALineThatNeverFallsIsMaskedAsStuckBeforeTheAccessReturns) {
  AddNotingHandler(InterruptController::kNop);  // nothing served, the line stays high
  bool stuckAfterRead = false;
  std::uint64_t masked = 0;
  fibers::RunOnMachineThread(
      [&] {
        pc->Io().Read(kPort);
        stuckAfterRead = Status().stuck;
        masked = pc->Interrupts().StuckLinesMasked();
      },
      kThreadPriority);
  EXPECT_TRUE(stuckAfterRead);
  EXPECT_EQ(masked, 1u);
  EXPECT_EQ(Status().deliveries, InterruptController::kStuckDeliveries);
  EXPECT_TRUE(Quiet(event));
}

}  // namespace
