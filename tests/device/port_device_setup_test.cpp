/*
 * Builds a port device through the fixture and checks its state after setup, start, open, close
 * and destruction. Make leaves Setup to the test, while MakeSetUp serves tests that need a device
 * ready for use. Results are read from the device's exposed fields, from the UART calls that
 * TestPortDevice recorded and from the host layer's resource counts. Failures are planted with
 * FailNthCreation, and the moment of planting decides whether the constructor or Setup meets them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/device/port_device_fixture.h"

namespace {

// An empty range counts as zero. On a struct this looks at padding too, so it proves that the
// whole block was cleared and not just the named fields.
bool AllZero(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

using PortDeviceSetupTest = PortDeviceTest;

TEST_F(PortDeviceSetupTest, SetupCreatesReporterAndArbiter) {
  TestPortDevice& dev = MakeSetUp();
  EXPECT_NE(dev.resumeReporter, nullptr);
  EXPECT_NE(dev.powerArbiter, INVALID_HANDLE_VALUE);
  EXPECT_NE(dev.busHandle, nullptr);
  EXPECT_EQ(dev.CurrentPowerState(), D0);
  EXPECT_EQ(dev.powerByRequest.load(), 0u);
  EXPECT_EQ(dev.resumed.load(), 0u);
  EXPECT_EQ(dev.isOpen.load(), 0u);
  EXPECT_EQ(dev.powerClaim, 0u);

  POWER_CAPABILITIES caps;
  // The 0xEE fill gives the zeros below a meaning: stack memory may be zero by chance, but these
  // bytes are zero only if CopyPowerCaps wrote them.
  std::memset(&caps, 0xEE, sizeof(caps));
  EXPECT_EQ(dev.CopyPowerCaps(&caps), &caps);
  EXPECT_EQ(caps.DeviceDx, 0x19);
  EXPECT_TRUE(AllZero(reinterpret_cast<BYTE*>(&caps) + 1, sizeof(caps) - 1));

  // Nothing has set the properties or line settings yet.
  EXPECT_TRUE(AllZero(&dev.commProp, sizeof(dev.commProp)));
  EXPECT_TRUE(AllZero(&dev.dcb, sizeof(dev.dcb)));
  EXPECT_TRUE(dev.Calls().empty());
}

// One way for Setup to fail, and what must exist afterwards all the same. With injectFailure false
// the path alone causes the failure and failingKind is not used.
struct SetupFailure {
  const char* name;
  const wchar_t* activePath;
  bool injectFailure;
  host::ResourceKind failingKind;
  bool reporterExpected;
  bool arbiterExpected;
};
void PrintTo(const SetupFailure& row, std::ostream* out) { *out << row.name; }

class SetupFailureTest : public PortDeviceTest, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(SetupFailureTest, SetupFailsAndTheOtherStepsStillRun) {
  const SetupFailure& row = GetParam();
  TestPortDevice& dev = Make(row.activePath);
  // Planted between construction and Setup, so it hits the first creation of that kind that Setup
  // makes.
  if (row.injectFailure) host::FailNthCreation(row.failingKind, 1);
  EXPECT_FALSE(dev.Setup());
  EXPECT_EQ(dev.resumeReporter != nullptr, row.reporterExpected);
  EXPECT_EQ(dev.powerArbiter != INVALID_HANDLE_VALUE, row.arbiterExpected);
  // Destruction (in TearDown) releases whatever was created.
}

// A reporter that lacks its event is not kept, so the Object and Event rows both expect a null
// reporter.
INSTANTIATE_TEST_SUITE_P(
    EachReason, SetupFailureTest,
    ::testing::Values(
        SetupFailure{"NoDeviceKey", kMissingActivePath, false, host::ResourceKind::Key, true, true},
        SetupFailure{"NoReporterObject", kActivePath, true, host::ResourceKind::Object, false, true},
        SetupFailure{"NoReporterEvent", kActivePath, true, host::ResourceKind::Event, false, true},
        SetupFailure{"NoArbiter", kActivePath, true, host::ResourceKind::Arbiter, true, false}),
    [](const ::testing::TestParamInfo<SetupFailure>& info) { return std::string(info.param.name); });

TEST_F(PortDeviceSetupTest, MissingBusHandleDoesNotFailSetup) {
  // Planted before Make because the constructor opens the bus handle: the field is checked before
  // Setup runs.
  host::FailNthCreation(host::ResourceKind::BusHandle, 1);
  TestPortDevice& dev = Make();
  EXPECT_EQ(dev.busHandle, nullptr);
  EXPECT_TRUE(dev.Setup());
}

struct RegistryCase {
  const char* name;
  const char* deviceValues;
  DWORD priority;
  DWORD rxBufferSize;
};
void PrintTo(const RegistryCase& row, std::ostream* out) { *out << row.name; }

class RegistryValueTest : public PortDeviceTest, public ::testing::WithParamInterface<RegistryCase> {
 protected:
  std::string DeviceValues() override { return GetParam().deviceValues; }
};

TEST_P(RegistryValueTest, ValuesOrTheirDefaults) {
  TestPortDevice& dev = MakeSetUp();
  EXPECT_EQ(dev.threadPriority, GetParam().priority);
  EXPECT_EQ(dev.RxBufferBytes(), GetParam().rxBufferSize);
}

// Registry dword text is hexadecimal: dword:64 is 6 * 16 + 4 = 100, and dword:1000 is 16 * 16 * 16
// = 4096.
INSTANTIATE_TEST_SUITE_P(
    PriorityAndRxBuffer, RegistryValueTest,
    ::testing::Values(RegistryCase{"Absent", "", 159, 0},
                      RegistryCase{"Present", "\"Priority256\"=dword:64\n\"RxBufferSize\"=dword:1000\n", 100, 4096}),
    [](const ::testing::TestParamInfo<RegistryCase>& info) { return std::string(info.param.name); });

TEST_F(PortDeviceSetupTest, StartArmsInterruptsThenModem) {
  TestPortDevice& dev = MakeSetUp();
  // Stale bits are planted so that the zero after Start shows they were dropped. That is the trace
  // of arming the interrupts; arming the modem shows as a recorded call.
  dev.pendingIntr = IrqRx | IrqTx;
  EXPECT_TRUE(dev.Start());
  EXPECT_EQ(dev.pendingIntr, 0u);
  EXPECT_EQ(dev.Calls(), (Calls{"ArmModem(1)"}));
}

TEST_F(PortDeviceSetupTest, OpenTakesAClaimLoadsDefaultsAndArms) {
  TestPortDevice& dev = MakeSetUp();
  const long claimsBefore = host::LiveResources(host::ResourceKind::Claim);
  EXPECT_TRUE(dev.OpenDevice());
  EXPECT_EQ(dev.isOpen.load(), 1u);
  EXPECT_NE(dev.powerClaim, 0u);
  EXPECT_EQ(host::PowerClaimsHeld(dev.powerArbiter), std::vector<DWORD>{dev.powerClaim});
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Claim), claimsBefore + 1);
  // Line settings go in before the interrupt sources are armed, and the order is fixed because
  // whole lists are compared. Closing disarms the same three sources in reverse, transmit first.
  EXPECT_EQ(dev.Calls(), (Calls{"ProgramBaudRate(9600,0)", "ProgramByteSize(8)", "ProgramParity(0)",
                                "ProgramStopBits(0)", "ArmLineStatus(1)", "ArmReceive(1)", "ArmTransmit(1)"}));

  // A second open changes nothing: no claim, no reset of the line settings.
  dev.ClearCalls();
  // A marker: had the second open loaded the defaults, the rate would be back at 9600.
  dev.dcb.BaudRate = 19200;
  EXPECT_FALSE(dev.OpenDevice());
  EXPECT_EQ(dev.isOpen.load(), 1u);
  EXPECT_EQ(dev.dcb.BaudRate, 19200u);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Claim), claimsBefore + 1);
  EXPECT_TRUE(dev.Calls().empty());

  EXPECT_TRUE(dev.CloseDevice());
  EXPECT_EQ(dev.isOpen.load(), 0u);
  EXPECT_EQ(dev.powerClaim, 0u);
  EXPECT_TRUE(host::PowerClaimsHeld(dev.powerArbiter).empty());
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Claim), claimsBefore);
  EXPECT_EQ(dev.Calls(), (Calls{"ArmTransmit(0)", "ArmReceive(0)", "ArmLineStatus(0)"}));

  dev.ClearCalls();
  // A second close is refused and must not give a claim back twice, which the unchanged count
  // shows.
  EXPECT_FALSE(dev.CloseDevice());
  EXPECT_EQ(dev.isOpen.load(), 0u);
  EXPECT_TRUE(dev.Calls().empty());
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Claim), claimsBefore);

  // And the device opens again.
  EXPECT_TRUE(dev.OpenDevice());
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Claim), claimsBefore + 1);
}

TEST_F(PortDeviceSetupTest, ConcurrentOpensLetExactlyOneThrough) {
  TestPortDevice& dev = MakeSetUp();
  constexpr int kThreads = 8;
  std::atomic<int> opened{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The threads spin on go until the last one has been created, so their opens collide as
    // closely as possible instead of running one after another.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (dev.OpenDevice()) opened.fetch_add(1);
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), 1);
  // The seven refused opens must leave no claim behind.
  EXPECT_EQ(host::PowerClaimsHeld(dev.powerArbiter).size(), 1u);
}

TEST_F(PortDeviceSetupTest, DestroyingAnOpenDeviceReleasesEverything) {
  TestPortDevice& dev = MakeSetUp();
  EXPECT_TRUE(dev.OpenDevice());
  EXPECT_TRUE(dev.SystemResume());
  // Destroyed here and not in TearDown so that the counts can be read. From now on dev is a
  // dangling reference.
  device.reset();
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Claim), 0);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Thread), 0);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Arbiter), 0);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::BusHandle), 0);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Key), 0);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Lock), 0);
}

TEST_F(PortDeviceSetupTest, PostedBitsReachTheDispatchAndAreTakenOnce) {
  TestPortDevice& dev = MakeSetUp();
  const unsigned long notificationsBefore = host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED);
  dev.modemLines = MS_RLSD_ON;
  EXPECT_TRUE(dev.PostInterrupts(IrqTx | IrqModem));
  // Posting no bits still runs a dispatch. It finds nothing, since the first one took both bits,
  // and so records a 0.
  EXPECT_TRUE(dev.PostInterrupts(0));
  EXPECT_EQ(core.TakenBits(), (std::vector<DWORD>{IrqTx | IrqModem, 0}));
  EXPECT_EQ(dev.TakePendingInterrupts(), 0u);
  // No resume was pending: nothing is reported.
  EXPECT_TRUE(core.RaisedEvents().empty());
  EXPECT_EQ(host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED), notificationsBefore);

  dev.pendingIntr = IrqLine;
  // Arming discards bits left pending: the take below finds 0 although IrqLine was set.
  EXPECT_TRUE(dev.ArmInterrupts(TRUE));
  EXPECT_EQ(dev.TakePendingInterrupts(), 0u);
}

}  // namespace
