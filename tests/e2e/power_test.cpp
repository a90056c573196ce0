// System suspend and resume with a transfer in progress, the power manager's
// requests through its device-only open, and the platform notification of a
// carrier found on a closed port after a resume.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "devmgr/power_manager.h"
#include "platform/host/devkit_hooks.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// Waits on a handle of its own for the mask's events, until Stop.
class EventWatcher {
 public:
  EventWatcher(HANDLE port, DWORD mask) : port(port), mask(mask) {
    EXPECT_TRUE(SetCommMask(port, mask));
    thread = std::thread([this] {
      while (!stopping) {
        DWORD events = 0;
        if (!WaitCommEvent(this->port, &events, nullptr)) break;
        seen |= events;
      }
    });
  }
  ~EventWatcher() { Stop(); }
  void Stop() {
    if (!thread.joinable()) return;
    stopping = true;
    SetCommMask(port, mask);  // ends the wait in progress
    thread.join();
  }
  DWORD Seen() const { return seen.load(); }

 private:
  HANDLE port;
  DWORD mask;
  std::atomic<bool> stopping{false};
  std::atomic<DWORD> seen{0};
  std::thread thread;
};

int BusPowerOf(tools::HostSystem& system, const wchar_t* name) {
  return host::LastBusPowerStateOf(system.Devices().ActiveKeyPath(name).c_str());
}

class SystemPower : public E2eTest, public ::testing::WithParamInterface<Device> {};

TEST_P(SystemPower, SuspendAndResumeDuringATransfer) {
  const Device device = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start({{1, device, Bus::Io, 1, Line::NullModem, Time::Paced, kLowestTrigger},
                                 {2, device, Bus::Io, 1, Line::NullModem, Time::Paced, kLowestTrigger}}));
  HANDLE ends[2] = {Open(1), Open(2)};
  for (HANDLE end : ends) {
    ASSERT_TRUE(SetLine(end, {kPacedBaud, 8, EVENPARITY, ONESTOPBIT}));
    ASSERT_TRUE(SetTimeouts(end, 500, 0, 1000, 0, 10000));
  }
  // Handles without access rights may wait for events beside the open
  // that moves the data.
  HANDLE watchers[2] = {Open(1, 0), Open(2, 0)};
  EventWatcher power1(watchers[0], EV_POWER);
  EventWatcher power2(watchers[1], EV_POWER);
  const auto before1 = Model(1).Peek();
  const auto before2 = Model(2).Peek();

  const std::vector<BYTE> data = Pattern(200, 5);
  std::vector<BYTE> got;
  std::thread reader([&] { got = ReadUpTo(ends[1], data.size(), 3000); });
  std::thread writer([&] { EXPECT_TRUE(WriteAll(ends[0], data)); });
  // Some bytes are on their way when the system suspends.
  EXPECT_TRUE(Eventually([&] { return Model(2).Counters().received > 0; }));
  system->Devices().SuspendSystem();
  EXPECT_EQ(BusPowerOf(*system, L"COM1:"), D4);
  EXPECT_EQ(BusPowerOf(*system, L"COM2:"), D4);
  system->Devices().ResumeSystem();
  EXPECT_EQ(BusPowerOf(*system, L"COM1:"), D0);
  writer.join();
  reader.join();
  // The emulated part keeps its FIFOs through the power cycle, so a sound
  // save and restore loses nothing.
  EXPECT_TRUE(SameBytes(got, data));

  // The line settings came back with the registers.
  for (const auto& [before, after] : {std::pair{before1, Model(1).Peek()}, std::pair{before2, Model(2).Peek()}}) {
    EXPECT_EQ(after.divisor, before.divisor);
    EXPECT_EQ(after.lcr, before.lcr);
    EXPECT_EQ(after.mcr, before.mcr);
    EXPECT_EQ(after.fcr, before.fcr);
  }
  EXPECT_TRUE(Eventually([&] { return (power1.Seen() & EV_POWER) != 0 && (power2.Seen() & EV_POWER) != 0; }));
  power1.Stop();
  power2.Stop();
  for (HANDLE handle : watchers) EXPECT_TRUE(CloseHandle(handle));
  for (HANDLE handle : ends) EXPECT_TRUE(CloseHandle(handle));
}

TEST_P(SystemPower, PowerManagerRequestsThroughADeviceOnlyOpen) {
  ASSERT_NO_FATAL_FAILURE(Start({{1, GetParam(), Bus::Io, 1, Line::Loopback, Time::Unpaced, ""}}));
  devmgr::PowerManager& power = system->Power();
  // Also with no other open: a device-only open alone reaches the device.
  POWER_CAPABILITIES caps = {};
  ASSERT_TRUE(power.QueryCapabilities(L"COM1:", &caps));
  EXPECT_EQ(caps.DeviceDx, 0x19);

  HANDLE data = Open(1);  // coexists with the power manager's opens
  CEDEVICE_POWER_STATE reached = PwrDeviceUnspecified;
  ASSERT_TRUE(power.SetDevicePower(L"COM1:", D3, &reached)) << GetLastError();
  EXPECT_EQ(reached, D3);
  EXPECT_EQ(BusPowerOf(*system, L"COM1:"), D3);
  ASSERT_TRUE(power.SetDevicePower(L"COM1:", D0, &reached));
  EXPECT_EQ(reached, D0);
  EXPECT_EQ(BusPowerOf(*system, L"COM1:"), D0);

  for (DWORD code : {IOCTL_POWER_GET, IOCTL_POWER_QUERY, IOCTL_REGISTER_POWER_RELATIONSHIP}) {
    DWORD word = 0;
    DWORD returned = 0;
    SetLastError(0);
    EXPECT_FALSE(power.SendRequest(L"COM1:", code, nullptr, 0, &word, sizeof word, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }

  // The power manager now owns the device's power: the system's suspend and
  // resume leave the bus alone, and the port still moves data.
  system->Devices().SuspendSystem();
  system->Devices().ResumeSystem();
  EXPECT_EQ(BusPowerOf(*system, L"COM1:"), D0);
  ASSERT_TRUE(SetLine(data, {}));
  ASSERT_TRUE(SetTimeouts(data, 100, 0, 300));
  const std::vector<BYTE> bytes = Pattern(64, 9);
  ASSERT_TRUE(WriteAll(data, bytes));
  EXPECT_TRUE(SameBytes(ReadUpTo(data, bytes.size()), bytes));

  // A device-only handle carries power requests alone.
  HANDLE deviceOnly = Open(1, DEVICE_ONLY_ACCESS);
  DCB dcb = {};
  SetLastError(0);
  EXPECT_FALSE(GetCommState(deviceOnly, &dcb));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(deviceOnly));
  EXPECT_TRUE(CloseHandle(data));
}

TEST_P(SystemPower, CarrierOnAClosedPortAfterResumeNotifiesThePlatform) {
  ASSERT_NO_FATAL_FAILURE(Start({{1, Device::Plain, Bus::Io, 1, Line::NullModem, Time::Unpaced, ""},
                                 {2, GetParam(), Bus::Io, 1, Line::NullModem, Time::Unpaced, ""}}));
  HANDLE com1 = Open(1);
  EXPECT_EQ(system->CarrierNotifications(), 0u);
  // Carrier coming on at closed COM2 is announced once by itself...
  ASSERT_TRUE(EscapeCommFunction(com1, SETDTR));  // COM2's DCD
  ASSERT_TRUE(Eventually([&] { return system->CarrierNotifications() >= 1; }));
  const auto beforeResume = system->CarrierNotifications();
  // ...and again after a resume, while it is still present.
  system->Devices().SuspendSystem();
  system->Devices().ResumeSystem();
  EXPECT_TRUE(Eventually([&] { return system->CarrierNotifications() > beforeResume; }));
  EXPECT_TRUE(CloseHandle(com1));
}

INSTANTIATE_TEST_SUITE_P(DeviceClasses, SystemPower, ::testing::Values(Device::Plain, Device::SharedIsr),
                         [](const ::testing::TestParamInfo<Device>& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace e2e
