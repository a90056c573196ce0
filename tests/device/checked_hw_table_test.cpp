// The checking table itself: a call that breaks a rule of the hardware table
// (a lock missing or wrongly held, a dispatch entry outside a dispatch, a
// wait inside an entry that must not block) is reported, and a call that
// keeps them is not.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "driver/binding/hw_binding.h"
#include "driver/core/port_records.h"
#include "driver/device/scoped_lock.h"
#include "tests/device/device_test_support.h"
#include "tests/device/test_port_device.h"
#include "tests/support/checked_hw_table.h"

namespace {

// Its break and immediate-character operations can be made to sleep.
class SleepingDevice : public TestPortDevice {
 public:
  using TestPortDevice::TestPortDevice;
  // The sleep happens inside the table entry, before the real work, so the checking table sees a
  // wait during the call.
  void DriveBreak(BOOL on) override {
    if (sleepInside.load()) kernel::Sleep(1);
    TestPortDevice::DriveBreak(on);
  }
  BOOL SendByteNow(BYTE byte) override {
    if (sleepInside.load()) kernel::Sleep(1);
    return TestPortDevice::SendByteNow(byte);
  }
  // Off by default, so only the cases that set it can block.
  std::atomic<bool> sleepInside{false};
};

// A core port with its locks, which is all the checks read of it.
struct CorePort {
  CorePort() {
    for (kernel::Lock* lock : Locks()) kernel::InitialiseLock(lock);
  }
  ~CorePort() {
    for (kernel::Lock* lock : Locks()) kernel::DeleteLock(lock);
  }
  // The constructor and destructor both walk this list, so each lock that is initialised is also
  // deleted.
  std::vector<kernel::Lock*> Locks() {
    return {&port.openLock, &port.readLock, &port.writeLock, &port.txLock, &port.flowLock,
            &port.listLock, &port.rxLock,   &port.settingsLock};
  }
  PortContext port{};
};

// Enters the locks in the order given and leaves them in reverse. It does not own them, so it must
// go out of scope before the port or device they belong to.
class Held {
 public:
  explicit Held(std::vector<kernel::Lock*> locks) : locks_(std::move(locks)) {
    for (kernel::Lock* lock : locks_) kernel::EnterLock(lock);
  }
  ~Held() {
    for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) kernel::LeaveLock(*it);
  }

 private:
  std::vector<kernel::Lock*> locks_;
};

// Holds references only; the test body owns the objects and keeps them alive during the call.
struct Rig {
  PortContext& port;
  SleepingDevice& device;
  const HwFunctionTable& table;
};

struct CheckCase {
  const char* name;
  std::function<void(Rig&)> call;
  const char* breach;  // "" when the call keeps the rules
};

const CheckCase kCases[] = {
    {"KeptRules",
     [](Rig& r) {
       // Called before any lock is taken, because HwModemLines must not run with txLock held, as
       // the LockWronglyHeld case shows.
       DWORD lines = 0;
       r.table.HwModemLines(&r.device, &lines);
       Held held({&r.port.writeLock, &r.port.txLock});
       DWORD count = 0;
       r.table.HwTransmit(&r.device, nullptr, &count);
     },
     ""},
    {"LockMissing",
     [](Rig& r) {
       DCB dcb{};
       r.table.HwLineSettings(&r.device, &dcb);
     },
     "HwLineSettings called without openLock"},
    {"LockWronglyHeld",
     [](Rig& r) {
       Held held({&r.port.txLock});
       DWORD lines = 0;
       r.table.HwModemLines(&r.device, &lines);
     },
     "HwModemLines called with txLock"},
    {"LeafHeld",
     [](Rig& r) {
       Held held({&r.port.settingsLock});
       r.table.HwBreakOff(&r.device);
     },
     "HwBreakOff called with settingsLock"},
    {"DeviceLockHeld",
     [](Rig& r) {
       // This lock belongs to the device and not to the port, so it is taken with ScopedLock.
       ScopedLock held(&r.device.deviceLock);
       r.table.HwBreakOn(&r.device);
     },
     "HwBreakOn called with deviceLock"},
    {"DispatchEntryOutsideADispatch",
     [](Rig& r) { r.table.HwTakeInterrupts(&r.device); },
     "HwTakeInterrupts called outside a dispatch without intrLock"},
    {"EntryForbiddenInADispatch",
     [](Rig& r) {
       // Holding the interrupt lock is what makes the checking table treat the call as part of a
       // dispatch.
       Held held({r.device.InterruptLock()});
       r.table.HwBreakOn(&r.device);
     },
     "HwBreakOn called inside a dispatch with intrLock"},
    {"BlockedWhereItMustNot",
     [](Rig& r) {
       r.device.sleepInside.store(true);
       r.table.HwBreakOn(&r.device);
     },
     "HwBreakOn blocked (a wait or sleep of the platform)"},
    {"BlockedInsideADispatch",
     [](Rig& r) {
       r.device.sleepInside.store(true);
       // Both locks are allowed for this entry, so the sleep is the one breach left to report.
       Held held({r.device.InterruptLock(), &r.port.flowLock});
       r.table.HwSendNow(&r.device, 0x13);
     },
     "HwSendNow blocked inside a dispatch (a wait or sleep of the platform)"},
    {"BlockedWhereItMay",
     [](Rig& r) {
       // The same sleep in the same entry as the case above, but outside a dispatch, where
       // HwSendNow may block.
       r.device.sleepInside.store(true);
       r.table.HwSendNow(&r.device, 0x11);
     },
     ""},
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class CheckedHwTableTest : public ResourceCheckedTest, public ::testing::WithParamInterface<CheckCase> {
 protected:
  void SetUp() override {
    LoadPortRegistry();
    ResourceCheckedTest::SetUp();
    // Breaches are collected here and do not fail the test, since most cases cause one on purpose.
    // The call that follows empties the list, so nothing recorded earlier is counted.
    hwcheck::SetFailOnBreach(false);
    hwcheck::TakeBreaches();
  }
  // Switched back on so that the setting does not carry over into later tests of the same process.
  void ReleaseTestObjects() override { hwcheck::SetFailOnBreach(true); }
};

TEST_P(CheckedHwTableTest, ReportsExactlyTheBrokenRule) {
  CorePort core;
  SleepingDevice device(kActivePath, &core.port);
  const HwFunctionTable* table = hwcheck::CheckedTable(&kPortDeviceFunctions);
  Rig rig{core.port, device, *table};
  const unsigned long before = hwcheck::CheckedCalls();
  GetParam().call(rig);
  // Proves that the call went through the checking table; otherwise a case that expects no breach
  // could pass without being checked.
  EXPECT_GT(hwcheck::CheckedCalls(), before);
  const std::vector<std::string> breaches = hwcheck::TakeBreaches();
  if (std::string(GetParam().breach).empty()) {
    EXPECT_EQ(breaches, std::vector<std::string>{});
  } else {
    // The whole list is compared, so a second report fails the case even when the expected one is
    // there.
    EXPECT_EQ(breaches, std::vector<std::string>{GetParam().breach});
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, CheckedHwTableTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

}  // namespace
