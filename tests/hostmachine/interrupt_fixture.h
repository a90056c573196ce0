// A fresh machine with one system interrupt mapped and tied to an event.
#pragma once

#include <gtest/gtest.h>

#include "machine/machine.h"
#include "platform/host/host_machine.h"
#include "platform/kernel.h"
#include "tests/support/platform_wait.h"

namespace hostmachine_test {

constexpr unsigned kIrq = 4;
constexpr DWORD kSysIntr = 20;
// Bounds only: long enough never to fail a healthy run, short enough to end a broken one.
constexpr DWORD kBoundMs = 5000;
// How long a test waits to see that nothing is signalled.
constexpr DWORD kQuietMs = 50;

class InterruptFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pc = &host::InstallFreshMachine();
    ASSERT_TRUE(pc->Interrupts().MapSystemInterrupt(kSysIntr, kIrq));
    event = kernel::CreateEvent(FALSE, FALSE);
    ASSERT_NE(nullptr, event);
    ASSERT_TRUE(kernel::TieInterruptToEvent(kSysIntr, event));
  }
  void TearDown() override {
    kernel::DisableInterrupt(kSysIntr);
    kernel::CloseHandle(event);
  }

  machine::IrqLine& Line() { return pc->Interrupts().Line(kIrq); }
  machine::InterruptController::LineStatus Status() { return pc->Interrupts().Status(kIrq); }
  // Deliveries end on the controller's thread after their signal; wait (bounded)
  // for the line to be low or out of service.
  bool SettlesOutOfService(bool wantLow) {
    return test_support::EventuallyOnPlatform(
        [&] {
          const auto status = Status();
          return !status.inService && (!wantLow || !status.level);
        },
        kBoundMs, 1);
  }
  static bool Signalled(HANDLE waitable) { return kernel::WaitForObject(waitable, kBoundMs) == WAIT_OBJECT_0; }
  static bool Quiet(HANDLE waitable) { return kernel::WaitForObject(waitable, kQuietMs) == WAIT_TIMEOUT; }

  machine::Machine* pc = nullptr;
  HANDLE event = nullptr;
};

}  // namespace hostmachine_test
