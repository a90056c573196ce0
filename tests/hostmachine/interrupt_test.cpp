/*
 * Pins down the life of a level-triggered interrupt as the kernel calls show it: a high line is
 * delivered once, stays in service until its system interrupt is acknowledged, and is delivered
 * again if it is still high then. Masking, disabling and tying are checked against that rule,
 * mostly by raising the line and seeing whether the event comes or stays quiet. A successful wait
 * uses up the signal, so a second wait on the same event looks for a new delivery. The last tests
 * cover the mapping rules and the independence of two lines.
 */
#include <gtest/gtest.h>

#include "interrupt_fixture.h"

namespace {

using hostmachine_test::InterruptFixture;
using hostmachine_test::kIrq;
using hostmachine_test::kSysIntr;

using LevelInterruptTest = InterruptFixture;

TEST_F(LevelInterruptTest, FiresOnceAndStaysInServiceUntilAcknowledged) {
  Line().SetLevel(true);
  ASSERT_TRUE(Signalled(event));
  EXPECT_TRUE(Status().inService);
  EXPECT_TRUE(Quiet(event));  // still high, but in service
  EXPECT_EQ(1u, Status().deliveries);

  kernel::AcknowledgeInterrupt(kSysIntr);
  ASSERT_TRUE(Signalled(event));  // still high: fires again
  EXPECT_EQ(2u, Status().deliveries);

  // The line drops before the acknowledgement; in the other order the controller could see it
  // still high and deliver a third time.
  Line().SetLevel(false);
  kernel::AcknowledgeInterrupt(kSysIntr);
  EXPECT_TRUE(SettlesOutOfService(true));
  EXPECT_TRUE(Quiet(event));
  EXPECT_EQ(2u, Status().deliveries);
}

TEST_F(LevelInterruptTest, ALineThatDropsBeforeTheAcknowledgementDoesNotFireAgain) {
  Line().SetLevel(true);
  ASSERT_TRUE(Signalled(event));
  Line().SetLevel(false);
  Line().SetLevel(true);  // a new edge while in service is not a new interrupt
  Line().SetLevel(false);
  EXPECT_TRUE(Quiet(event));
  // The service ends with the line low, so the pulse seen during service leaves nothing pending.
  kernel::AcknowledgeInterrupt(kSysIntr);
  EXPECT_TRUE(Quiet(event));
  Line().SetLevel(true);
  EXPECT_TRUE(Signalled(event));
}

TEST_F(LevelInterruptTest, AcknowledgingAnotherOrUnknownSystemInterruptLeavesTheServiceAlone) {
  // Number 21 is known but belongs to IRQ 5, while 999 is not mapped at all; neither may end the
  // service on IRQ 4.
  ASSERT_TRUE(pc->Interrupts().MapSystemInterrupt(kSysIntr + 1, kIrq + 1));
  Line().SetLevel(true);
  ASSERT_TRUE(Signalled(event));
  kernel::AcknowledgeInterrupt(kSysIntr + 1);
  kernel::AcknowledgeInterrupt(999);
  EXPECT_TRUE(Status().inService);
  EXPECT_TRUE(Quiet(event));
}

using MaskTest = InterruptFixture;

TEST_F(MaskTest, AMaskedLineFiresWhenUnmasked) {
  kernel::MaskInterrupt(kSysIntr, TRUE);
  Line().SetLevel(true);
  EXPECT_TRUE(Quiet(event));
  EXPECT_EQ(0u, Status().deliveries);
  kernel::MaskInterrupt(kSysIntr, FALSE);
  EXPECT_TRUE(Signalled(event));
}

TEST_F(MaskTest, UnmaskingDoesNotEndAService) {
  Line().SetLevel(true);
  ASSERT_TRUE(Signalled(event));
  kernel::MaskInterrupt(kSysIntr, TRUE);
  kernel::MaskInterrupt(kSysIntr, FALSE);
  // The line is high and unmasked again, yet quiet: the open service alone holds it back until the
  // acknowledgement.
  EXPECT_TRUE(Quiet(event));
  kernel::AcknowledgeInterrupt(kSysIntr);
  EXPECT_TRUE(Signalled(event));
}

TEST_F(MaskTest, AcknowledgedWhileMaskedFiresOnlyAtUnmask) {
  Line().SetLevel(true);
  ASSERT_TRUE(Signalled(event));
  kernel::MaskInterrupt(kSysIntr, TRUE);
  // Ends the service, but the mask still holds the high line back. Delivery needs both conditions
  // cleared.
  kernel::AcknowledgeInterrupt(kSysIntr);
  EXPECT_TRUE(Quiet(event));
  kernel::MaskInterrupt(kSysIntr, FALSE);
  EXPECT_TRUE(Signalled(event));
}

using DisableTest = InterruptFixture;

TEST_F(DisableTest, ADisabledInterruptNoLongerFires) {
  kernel::DisableInterrupt(kSysIntr);
  Line().SetLevel(true);
  EXPECT_TRUE(Quiet(event));
  EXPECT_EQ(0u, Status().deliveries);
}

TEST_F(DisableTest, DisablingEndsTheServiceSoANewTieStartsClean) {
  Line().SetLevel(true);
  ASSERT_TRUE(Signalled(event));
  // No acknowledgement is sent in this test, so disabling has to end the service itself.
  kernel::DisableInterrupt(kSysIntr);
  // Passes false because the line is still high; waiting for it to fall would run into the bound.
  EXPECT_TRUE(SettlesOutOfService(false));
  ASSERT_TRUE(kernel::TieInterruptToEvent(kSysIntr, event));
  // The line was not raised again: the new tie finds it high and delivers it.
  EXPECT_TRUE(Signalled(event));
}

TEST_F(DisableTest, ANewTieClearsAMaskLeftBehind) {
  kernel::MaskInterrupt(kSysIntr, TRUE);
  kernel::DisableInterrupt(kSysIntr);
  // Raised while untied, so the signal below has to come from the tie, with no unmask call in
  // between.
  Line().SetLevel(true);
  ASSERT_TRUE(kernel::TieInterruptToEvent(kSysIntr, event));
  EXPECT_TRUE(Signalled(event));
}

using TieTest = InterruptFixture;

TEST_F(TieTest, RefusesAnUnknownOrAlreadyTiedSystemInterruptAndANullEvent) {
  HANDLE other = kernel::CreateEvent(FALSE, FALSE);
  // The fixture has already tied kSysIntr to its own event.
  EXPECT_FALSE(kernel::TieInterruptToEvent(kSysIntr, other));
  EXPECT_FALSE(kernel::TieInterruptToEvent(kSysIntr + 7, other));
  ASSERT_TRUE(pc->Interrupts().MapSystemInterrupt(kSysIntr + 7, kIrq + 1));
  // The refused null leaves the number untied, so the next call can still tie it.
  EXPECT_FALSE(kernel::TieInterruptToEvent(kSysIntr + 7, nullptr));
  EXPECT_TRUE(kernel::TieInterruptToEvent(kSysIntr + 7, other));
  kernel::DisableInterrupt(kSysIntr + 7);
  kernel::CloseHandle(other);
}

TEST(SystemInterruptMapTest, RefusesReservedNumbersBadIrqsAndDuplicates) {
  machine::InterruptController controller;
  EXPECT_FALSE(controller.MapSystemInterrupt(machine::InterruptController::kNop, 3));
  EXPECT_FALSE(controller.MapSystemInterrupt(machine::InterruptController::kChain, 3));
  // kIrqCount is one past the last valid IRQ.
  EXPECT_FALSE(controller.MapSystemInterrupt(17, machine::InterruptController::kIrqCount));
  EXPECT_TRUE(controller.MapSystemInterrupt(17, 3));
  // A system interrupt has one IRQ, so 17 cannot move from 3 to 4, while one IRQ may carry several
  // system interrupts.
  EXPECT_FALSE(controller.MapSystemInterrupt(17, 4));
  EXPECT_TRUE(controller.MapSystemInterrupt(18, 3));  // a shared line
}

TEST(TwoLinesTest, EachLineIsInServiceOnItsOwn) {
  // Built without the fixture, so the test ties, disables and closes its own events.
  machine::Machine& pc = host::InstallFreshMachine();
  ASSERT_TRUE(pc.Interrupts().MapSystemInterrupt(30, 3));
  ASSERT_TRUE(pc.Interrupts().MapSystemInterrupt(31, 4));
  HANDLE first = kernel::CreateEvent(FALSE, FALSE);
  HANDLE second = kernel::CreateEvent(FALSE, FALSE);
  ASSERT_TRUE(kernel::TieInterruptToEvent(30, first));
  ASSERT_TRUE(kernel::TieInterruptToEvent(31, second));
  pc.Interrupts().Line(3).SetLevel(true);
  pc.Interrupts().Line(4).SetLevel(true);
  EXPECT_EQ(WAIT_OBJECT_0, kernel::WaitForObject(first, hostmachine_test::kBoundMs));
  EXPECT_EQ(WAIT_OBJECT_0, kernel::WaitForObject(second, hostmachine_test::kBoundMs));
  // Just 31 is acknowledged. Its line is high and fires again, while 30, also high, stays in
  // service and quiet.
  kernel::AcknowledgeInterrupt(31);
  EXPECT_EQ(WAIT_OBJECT_0, kernel::WaitForObject(second, hostmachine_test::kBoundMs));
  EXPECT_EQ(WAIT_TIMEOUT, kernel::WaitForObject(first, hostmachine_test::kQuietMs));
  kernel::DisableInterrupt(30);
  kernel::DisableInterrupt(31);
  kernel::CloseHandle(first);
  kernel::CloseHandle(second);
}

}  // namespace
