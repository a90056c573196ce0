/*
 * Covers the power side of a port device, which is reached by control requests, by the arbiter's
 * callback, and by system suspend and resume. Requests first mark the device as managed by
 * request, after which suspend and resume leave hardware and bus alone. State changes save or
 * restore the registers and then set the bus. A resume is counted in a field that the next
 * dispatch consumes and reports, as a power event on an open port or as a carrier notification on
 * a closed one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/device/port_device_fixture.h"

namespace {

using PortDevicePowerTest = PortDeviceTest;

// A request to be refused, with the flags telling which pointers are passed as null.
struct ControlCase {
  const char* name;
  DWORD code;
  DWORD outputSize;
  bool withOutput;
  bool withBytesReturned;
};
void PrintTo(const ControlCase& row, std::ostream* out) { *out << row.name; }

class RefusedControlTest : public PortDeviceTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(RefusedControlTest, RefusedWithInvalidParameter) {
  const ControlCase& row = GetParam();
  TestPortDevice& dev = MakeSetUp();
  BYTE output[64] = {};
  // A marker value that must survive: a refused request writes neither the count nor the output.
  DWORD bytesReturned = 0xDEAD;
  kernel::SetLastError(0);
  EXPECT_FALSE(dev.HandleControl(row.code, nullptr, 0, row.withOutput ? output : nullptr, row.outputSize,
                                 row.withBytesReturned ? &bytesReturned : nullptr));
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_PARAMETER);
  // A malformed or unsupported request must not take power management away from suspend and
  // resume.
  EXPECT_EQ(dev.powerByRequest.load(), 0u);
  EXPECT_EQ(bytesReturned, 0xDEADu);
  EXPECT_EQ(output[0], 0);
}

// The capabilities need 48 bytes and a set request 4, so 47 and 3 are one short. The last four
// rows have ample room and both pointers, and are refused for their code alone.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedControlTest,
    ::testing::Values(ControlCase{"CapabilitiesShortOutput", IOCTL_POWER_CAPABILITIES, 47, true, true},
                      ControlCase{"CapabilitiesNoOutput", IOCTL_POWER_CAPABILITIES, 48, false, true},
                      ControlCase{"CapabilitiesNoBytesReturned", IOCTL_POWER_CAPABILITIES, 48, true, false},
                      ControlCase{"SetShortOutput", IOCTL_POWER_SET, 3, true, true},
                      ControlCase{"SetNoOutput", IOCTL_POWER_SET, 4, false, true},
                      ControlCase{"SetNoBytesReturned", IOCTL_POWER_SET, 4, true, false},
                      ControlCase{"Get", IOCTL_POWER_GET, 64, true, true},
                      ControlCase{"Query", IOCTL_POWER_QUERY, 64, true, true},
                      ControlCase{"RegisterRelationship", IOCTL_REGISTER_POWER_RELATIONSHIP, 64, true, true},
                      ControlCase{"SerialCode", IOCTL_SERIAL_GET_DCB, 64, true, true}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return std::string(info.param.name); });

TEST_F(PortDevicePowerTest, CapabilitiesRequestTakesOverPower) {
  TestPortDevice& dev = MakeSetUp();
  BYTE output[48];
  // Filled with a non-zero pattern so that the zero checks below prove the request wrote all 48
  // bytes.
  std::memset(output, 0xEE, sizeof(output));
  DWORD bytesReturned = 0;
  EXPECT_TRUE(dev.HandleControl(IOCTL_POWER_CAPABILITIES, nullptr, 0, output, sizeof(output), &bytesReturned));
  EXPECT_EQ(bytesReturned, 48u);
  // 0x19 has bits 0, 3 and 4 set: D0, D3 and D4 are the supported states.
  EXPECT_EQ(output[0], 0x19);
  for (int i = 1; i < 48; ++i) {
    EXPECT_EQ(output[i], 0) << "byte " << i;
  }
  EXPECT_EQ(dev.powerByRequest.load(), 1u);
}

TEST_F(PortDevicePowerTest, SetRequestAppliesTheStateThroughTheArbiter) {
  TestPortDevice& dev = MakeSetUp();
  // A set request carries its state in the output buffer; the input stays null and empty.
  DWORD state = D3;
  DWORD bytesReturned = 0;
  EXPECT_TRUE(dev.HandleControl(IOCTL_POWER_SET, nullptr, 0, reinterpret_cast<BYTE*>(&state), sizeof(state),
                                &bytesReturned));
  EXPECT_EQ(state, static_cast<DWORD>(D3));
  EXPECT_EQ(bytesReturned, 4u);
  EXPECT_EQ(dev.CurrentPowerState(), D3);
  // The request has gone all the way: the device's state, the bus and the saved registers all
  // reflect D3.
  EXPECT_EQ(host::LastBusPowerState(dev.busHandle), D3);
  EXPECT_EQ(dev.Calls(), Calls{"SaveHardwareState"});
  EXPECT_EQ(dev.powerByRequest.load(), 1u);
}

TEST_F(PortDevicePowerTest, SetRequestThatTheArbiterRefusesStillTakesOverPower) {
  TestPortDevice& dev = MakeSetUp();
  host::SetPowerRequestsRefused(dev.powerArbiter, true);
  DWORD state = D4;
  DWORD bytesReturned = 0;
  kernel::SetLastError(0);
  EXPECT_FALSE(dev.HandleControl(IOCTL_POWER_SET, nullptr, 0, reinterpret_cast<BYTE*>(&state), sizeof(state),
                                 &bytesReturned));
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_PARAMETER);
  // The mark stays although the arbiter refused, while the state, the byte count and the hardware
  // are as before. Suspend and resume therefore stand back even after a failed request.
  EXPECT_EQ(dev.powerByRequest.load(), 1u);
  EXPECT_EQ(dev.CurrentPowerState(), D0);
  EXPECT_EQ(bytesReturned, 0u);
  EXPECT_TRUE(dev.Calls().empty());
}

TEST_F(PortDevicePowerTest, SetRequestWithoutArbiterIsRefused) {
  TestPortDevice& dev = Make();
  // Must come before Setup, which creates the arbiter. The device object remains usable after the
  // failed setup, but a set request is now refused without marking power as taken over, unlike a
  // refusal by the arbiter.
  host::FailNthCreation(host::ResourceKind::Arbiter, 1);
  EXPECT_FALSE(dev.Setup());
  DWORD state = D4;
  DWORD bytesReturned = 0;
  kernel::SetLastError(0);
  EXPECT_FALSE(dev.HandleControl(IOCTL_POWER_SET, nullptr, 0, reinterpret_cast<BYTE*>(&state), sizeof(state),
                                 &bytesReturned));
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(dev.powerByRequest.load(), 0u);
}

// The buffers are the caller's: a bad one refuses the request, it does not
// bring the driver down.
TEST_F(PortDevicePowerTest, BadCallerBuffersAreRefused) {
  TestPortDevice& dev = MakeSetUp();
  // An address no process has mapped, so touching it faults. The request has to turn that fault
  // into an ordinary refusal.
  BYTE* const bad = reinterpret_cast<BYTE*>(std::uintptr_t{16});
  DWORD bytesReturned = 0;
  kernel::SetLastError(0);
  EXPECT_FALSE(dev.HandleControl(IOCTL_POWER_CAPABILITIES, nullptr, 0, bad, 48, &bytesReturned));
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_PARAMETER);
  kernel::SetLastError(0);
  EXPECT_FALSE(dev.HandleControl(IOCTL_POWER_SET, nullptr, 0, bad, 4, &bytesReturned));
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_PARAMETER);
  BYTE output[48];
  kernel::SetLastError(0);
  // The output buffer is good this time and only the pointer for the byte count is bad, so that
  // write needs the same protection.
  EXPECT_FALSE(dev.HandleControl(IOCTL_POWER_CAPABILITIES, nullptr, 0, output, 48,
                                 reinterpret_cast<DWORD*>(std::uintptr_t{16})));
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PortDevicePowerTest, CallbackAppliesTheStateToItsDevice) {
  TestPortDevice& dev = MakeSetUp();
  // With no device to act on, the callback simply answers the state it was asked for.
  EXPECT_EQ(PowerStateCallback(nullptr, D2), D2);
  EXPECT_EQ(PowerStateCallback(&dev, D4), D4);
  EXPECT_EQ(dev.CurrentPowerState(), D4);
  // A refused state answers the state the device stays in.
  host::SetBusPowerRefused(true);
  EXPECT_EQ(PowerStateCallback(&dev, D0), D4);
}

// Refusing keeps a bus handle whose state changes fail; Absent means that no handle could be
// opened. Either way a change of state fails.
enum class Bus { Working, Refusing, Absent };

// One change of state. calls, result, reached and resumed are the expected operations, answer,
// final state and count of unreported resumes.
struct Transition {
  const char* name;
  CEDEVICE_POWER_STATE from;
  CEDEVICE_POWER_STATE to;
  Bus bus;
  Calls calls;
  BOOL result;
  CEDEVICE_POWER_STATE reached;
  DWORD resumed;
};
void PrintTo(const Transition& row, std::ostream* out) { *out << row.name; }

class TransitionTest : public PortDeviceTest, public ::testing::WithParamInterface<Transition> {};

TEST_P(TransitionTest, ChangePowerState) {
  const Transition& row = GetParam();
  // The failure has to be armed before setup, which opens the bus handle.
  if (row.bus == Bus::Absent) host::FailNthCreation(host::ResourceKind::BusHandle, 1);
  TestPortDevice& dev = MakeSetUp();
  if (row.from != D0) {
    // The starting state is reached while the bus still works; the refusal is switched on only
    // after this, or the row could not get to its start. Calls and the resume count are cleared
    // next, so only the change under test is measured.
    ASSERT_TRUE(dev.ChangePowerState(row.from));
  }
  dev.ClearCalls();
  dev.resumed = 0;
  const std::size_t busCallsBefore = host::BusPowerStatesSet(dev.busHandle).size();
  if (row.bus == Bus::Refusing) host::SetBusPowerRefused(true);

  EXPECT_EQ(dev.ChangePowerState(row.to), row.result);
  EXPECT_EQ(dev.Calls(), row.calls);
  EXPECT_EQ(dev.CurrentPowerState(), row.reached);
  EXPECT_EQ(dev.resumed.load(), row.resumed);
  const std::vector<int> busStates = host::BusPowerStatesSet(dev.busHandle);
  // A real change on a working bus sets it exactly once. The same state, an unspecified one, or a
  // missing or refusing bus records nothing.
  if (row.bus == Bus::Working && row.to != row.from && row.to != PwrDeviceUnspecified) {
    ASSERT_EQ(busStates.size(), busCallsBefore + 1);
    EXPECT_EQ(busStates.back(), row.to);
  } else {
    EXPECT_EQ(busStates.size(), busCallsBefore);
  }
  // Leaving D3 / D4 is reported with the next dispatch, not by waking the
  // resume reporter.
  EXPECT_EQ(core.DispatchesStarted(), 0);
}

const Calls kNone{};
const Calls kSave{"SaveHardwareState"};
const Calls kRestore{"RestoreHardwareState"};

// D0 to D2 count as running and D3 and D4 as off, so registers are saved or restored only when a
// change crosses between the groups. The register step comes before the bus can fail: D0 to D4
// refused has already saved yet stays D0, and D4 to D0 refused has restored and counted a resume
// yet stays D4.
INSTANTIATE_TEST_SUITE_P(
    States, TransitionTest,
    ::testing::Values(Transition{"D0toD4", D0, D4, Bus::Working, kSave, TRUE, D4, 0},
                      Transition{"D4toD0", D4, D0, Bus::Working, kRestore, TRUE, D0, 1},
                      Transition{"D3toD4", D3, D4, Bus::Working, kNone, TRUE, D4, 0},
                      Transition{"D4toD3", D4, D3, Bus::Working, kNone, TRUE, D3, 0},
                      Transition{"D4toD1", D4, D1, Bus::Working, kRestore, TRUE, D1, 1},
                      Transition{"D0toD2", D0, D2, Bus::Working, kNone, TRUE, D2, 0},
                      Transition{"D2toD3", D2, D3, Bus::Working, kSave, TRUE, D3, 0},
                      Transition{"Unchanged", D4, D4, Bus::Working, kNone, TRUE, D4, 0},
                      Transition{"Unspecified", D0, PwrDeviceUnspecified, Bus::Working, kNone, TRUE, D0, 0},
                      Transition{"NoBusD0toD3", D0, D3, Bus::Absent, kSave, FALSE, D0, 0},
                      Transition{"NoBusD0toD1", D0, D1, Bus::Absent, kNone, FALSE, D0, 0},
                      Transition{"RefusedD0toD4", D0, D4, Bus::Refusing, kSave, FALSE, D0, 0},
                      Transition{"RefusedD4toD0", D4, D0, Bus::Refusing, kRestore, FALSE, D4, 1}),
    [](const ::testing::TestParamInfo<Transition>& info) { return std::string(info.param.name); });

TEST_F(PortDevicePowerTest, SuspendAndResumeDriveTheBusAndTheHardware) {
  TestPortDevice& dev = MakeSetUp();
  EXPECT_TRUE(dev.SystemSuspend());
  EXPECT_EQ(dev.Calls(), kSave);
  EXPECT_EQ(host::BusPowerStatesSet(dev.busHandle), std::vector<int>{D4});
  // Suspend puts the bus into D4 but leaves the device's own state at D0, so resume only has to
  // return the bus to D0.
  EXPECT_EQ(dev.CurrentPowerState(), D0);

  dev.ClearCalls();
  EXPECT_TRUE(dev.SystemResume());
  EXPECT_EQ(dev.Calls(), kRestore);
  EXPECT_EQ(host::BusPowerStatesSet(dev.busHandle), (std::vector<int>{D4, D0}));
  EXPECT_EQ(dev.CurrentPowerState(), D0);
  // The reporter consumes the resume and runs a dispatch.
  ASSERT_TRUE(AwaitDispatchesFinished(1));
  // Checked only after the dispatch has finished, because the reporter works on its own thread and
  // consumes the count during that dispatch.
  EXPECT_EQ(dev.resumed.load(), 0u);
}

// A missing bus handle does not fail suspend or resume, in contrast to a change of power state,
// which answers FALSE without one.
TEST_F(PortDevicePowerTest, SuspendAndResumeWithoutBusHandleStillSaveAndRestore) {
  host::FailNthCreation(host::ResourceKind::BusHandle, 1);
  TestPortDevice& dev = MakeSetUp();
  EXPECT_TRUE(dev.SystemSuspend());
  EXPECT_TRUE(dev.SystemResume());
  EXPECT_EQ(dev.Calls(), (Calls{"SaveHardwareState", "RestoreHardwareState"}));
  ASSERT_TRUE(AwaitDispatchesFinished(1));
}

TEST_F(PortDevicePowerTest, PowerTakenOverByRequestLeavesSuspendAndResumeAlone) {
  TestPortDevice& dev = MakeSetUp();
  BYTE caps[48];
  DWORD bytesReturned = 0;
  // A capabilities request is enough to hand power over; no state has to be set.
  ASSERT_TRUE(dev.HandleControl(IOCTL_POWER_CAPABILITIES, nullptr, 0, caps, sizeof(caps), &bytesReturned));

  EXPECT_TRUE(dev.SystemSuspend());
  EXPECT_TRUE(dev.SystemResume());
  EXPECT_TRUE(dev.Calls().empty());
  EXPECT_TRUE(host::BusPowerStatesSet(dev.busHandle).empty());
  // The resume is still reported.
  ASSERT_TRUE(AwaitDispatchesFinished(1));
  EXPECT_EQ(dev.resumed.load(), 0u);
}

// Port and carrier at the time of resume, and which of the two reports is expected.
struct ResumeReport {
  const char* name;
  bool open;
  DWORD modemLines;
  bool powerEvent;
  bool notification;
};
void PrintTo(const ResumeReport& row, std::ostream* out) { *out << row.name; }

class ResumeReportTest : public PortDeviceTest, public ::testing::WithParamInterface<ResumeReport> {};

TEST_P(ResumeReportTest, ReporterReportsTheResume) {
  const ResumeReport& row = GetParam();
  TestPortDevice& dev = row.open ? MakeOpen() : MakeSetUp();
  // Set before the resume, because the reporter may read the lines as soon as it is woken.
  dev.modemLines = row.modemLines;
  const unsigned long before = host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED);

  EXPECT_TRUE(dev.SystemResume());
  ASSERT_TRUE(AwaitDispatchesFinished(1));

  const std::vector<DWORD> raised = core.RaisedEvents();
  EXPECT_EQ(raised, row.powerEvent ? std::vector<DWORD>{EV_POWER} : std::vector<DWORD>{});
  EXPECT_EQ(host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED) - before, row.notification ? 1u : 0u);
  // One dispatch ran and found no interrupt pending, so it was started by the resume alone.
  EXPECT_EQ(core.TakenBits(), std::vector<DWORD>{0});
}

// An open port gets the power event with or without carrier. A closed port raises nothing on the
// core and sends the notification only when the carrier is on.
INSTANTIATE_TEST_SUITE_P(
    PortAndCarrier, ResumeReportTest,
    ::testing::Values(ResumeReport{"OpenWithCarrier", true, MS_RLSD_ON | MS_CTS_ON, true, false},
                      ResumeReport{"OpenWithoutCarrier", true, 0, true, false},
                      ResumeReport{"ClosedWithCarrier", false, MS_RLSD_ON, false, true},
                      ResumeReport{"ClosedWithoutCarrier", false, MS_CTS_ON | MS_DSR_ON, false, false}),
    [](const ::testing::TestParamInfo<ResumeReport>& info) { return std::string(info.param.name); });

TEST_F(PortDevicePowerTest, OneResumeIsReportedOnceByConcurrentPosts) {
  TestPortDevice& dev = MakeOpen();
  // Going down to D4 and back leaves one resume pending, because a state change does not wake the
  // reporter. The threads below are then the only ones that can consume it.
  ASSERT_TRUE(dev.ChangePowerState(D4));
  ASSERT_TRUE(dev.ChangePowerState(D0));
  ASSERT_EQ(dev.resumed.load(), 1u);

  constexpr int kThreads = 6;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Every thread spins until go is set, so the posts overlap as closely as possible and compete
    // for the one resume.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      dev.PostInterrupts(IrqRx);
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  // Exactly one post wins the resume. All six have finished their dispatch by the time the threads
  // are joined, so the losers still handle their interrupts and merely report no resume.
  EXPECT_EQ(core.RaisedEvents(), std::vector<DWORD>{EV_POWER});
  EXPECT_EQ(core.DispatchesFinished(), kThreads);
}

}  // namespace
