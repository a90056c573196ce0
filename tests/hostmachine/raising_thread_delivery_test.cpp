// A thread that delivers what it raises (the models' timer thread) runs the
// delivery itself, at interrupt time, with the controller's rules kept: one
// delivery at a time, in service until acknowledged, handlers in chain order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "interrupt_fixture.h"

namespace {

using hostmachine_test::InterruptFixture;
using hostmachine_test::kBoundMs;
using hostmachine_test::kIrq;
using hostmachine_test::kSysIntr;
using machine::InterruptController;

using RaisingThreadDelivery = InterruptFixture;

// Runs body on a thread that delivers the lines it raises, then delivers them.
template <typename Body>
void OnRaisingThread(Body body) {
  // The thread has to opt in before body raises anything, and the raised lines are delivered once
  // body is done. The join orders all this before the caller's next step, so handlers run here may
  // write plain variables that the test reads afterwards.
  std::thread raiser([&] {
    InterruptController::DeliverWhatThisThreadRaises();
    body();
    InterruptController::DeliverRaisedLines();
  });
  raiser.join();
}

TEST_F(RaisingThreadDelivery, RunsTheChainOnTheRaisingThreadAtInterruptTimeAndStaysInServiceUntilAcknowledged) {
  std::vector<int> order;
  std::thread::id ranOn;
  bool atInterruptTime = false;
  pc->Interrupts().AddHandler(kIrq, [&] {
    order.push_back(1);
    ranOn = std::this_thread::get_id();
    atInterruptTime = pc->Interrupts().AtInterruptTime();
    return InterruptController::kChain;
  });
  // Added second, so it runs after the first handler has answered kChain; its own answer names the
  // event to signal.
  pc->Interrupts().AddHandler(kIrq, [&] {
    order.push_back(2);
    return kSysIntr;
  });
  std::thread::id raiser;
  OnRaisingThread([&] {
    raiser = std::this_thread::get_id();
    Line().SetLevel(true);
    EXPECT_EQ(Status().deliveries, 0u);  // waits for DeliverRaisedLines
  });
  ASSERT_TRUE(Signalled(event));
  EXPECT_EQ(ranOn, raiser);
  EXPECT_TRUE(atInterruptTime);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(Status().inService);

  OnRaisingThread([&] {
    Line().SetLevel(false);
    Line().SetLevel(true);  // in service: not a new interrupt
  });
  EXPECT_TRUE(Quiet(event));
  EXPECT_EQ(Status().deliveries, 1u);
  kernel::AcknowledgeInterrupt(kSysIntr);  // still high: fires again
  ASSERT_TRUE(Signalled(event));
  EXPECT_EQ(Status().deliveries, 2u);
  // Lowered first, so this acknowledgement ends the service instead of starting a third delivery.
  Line().SetLevel(false);
  kernel::AcknowledgeInterrupt(kSysIntr);
  EXPECT_TRUE(SettlesOutOfService(true));
}

TEST_F(RaisingThreadDelivery, WaitsForADeliveryInProgressAndIsThenDeliveredByTheController) {
  constexpr unsigned kOtherIrq = kIrq + 1;
  constexpr DWORD kOtherSysIntr = kSysIntr + 1;
  ASSERT_TRUE(pc->Interrupts().MapSystemInterrupt(kOtherSysIntr, kOtherIrq));
  HANDLE otherEvent = kernel::CreateEvent(FALSE, FALSE);
  ASSERT_TRUE(kernel::TieInterruptToEvent(kOtherSysIntr, otherEvent));
  std::atomic<bool> inOther{false};
  std::atomic<bool> release{false};
  std::atomic<int> concurrent{0};
  std::atomic<int> mostConcurrent{0};
  // A handler that enters while the other is still inside sees now == 2, so the maximum stays at 1
  // only if the deliveries do not overlap.
  auto enter = [&] {
    const int now = ++concurrent;
    if (now > mostConcurrent) mostConcurrent = now;
  };
  pc->Interrupts().AddHandler(kOtherIrq, [&] {
    enter();
    inOther = true;
    // Keeps this delivery in progress until the test releases it, or until the bound runs out so
    // that a failing test still ends.
    test_support::EventuallyOnPlatform([&] { return release.load(); }, kBoundMs, 1);
    --concurrent;
    return InterruptController::kChain;
  });
  std::thread::id ranOn;
  pc->Interrupts().AddHandler(kIrq, [&] {
    enter();
    ranOn = std::this_thread::get_id();
    --concurrent;
    return InterruptController::kChain;
  });
  pc->Interrupts().Line(kOtherIrq).SetLevel(true);  // the controller's thread delivers this one
  // The other delivery must be under way before the line is raised; otherwise the raising thread
  // could deliver its line itself.
  ASSERT_TRUE(test_support::EventuallyOnPlatform([&] { return inOther.load(); }, kBoundMs, 1));
  std::thread::id raiser;
  OnRaisingThread([&] {
    raiser = std::this_thread::get_id();
    Line().SetLevel(true);
  });
  // The raising thread has already been joined while the other handler is still held, so it left
  // its line pending instead of waiting to deliver it.
  EXPECT_EQ(Status().deliveries, 0u);
  release = true;
  ASSERT_TRUE(Signalled(event));
  ASSERT_TRUE(Signalled(otherEvent));
  // The raiser had ended before release was set, so the pending line was delivered by another
  // thread. ranOn can be read without a lock because the event is signalled after the handler has
  // returned.
  EXPECT_NE(ranOn, raiser);
  EXPECT_EQ(mostConcurrent.load(), 1);
  // Both lines fall before they are acknowledged, so neither interrupt fires again during cleanup.
  Line().SetLevel(false);
  pc->Interrupts().Line(kOtherIrq).SetLevel(false);
  kernel::AcknowledgeInterrupt(kSysIntr);
  kernel::AcknowledgeInterrupt(kOtherSysIntr);
  // Disabled before the event tied to it is closed.
  kernel::DisableInterrupt(kOtherSysIntr);
  kernel::CloseHandle(otherEvent);
}

}  // namespace
