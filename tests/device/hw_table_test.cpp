// Each entry of the hardware table, called on a recording port device, runs
// the device operation of its own name: entries of one signature (DTR, RTS
// and break off and on) cannot have changed places.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "driver/binding/hw_binding.h"
#include "tests/device/port_device_fixture.h"
#include "tests/support/hw_rule_checks.h"

namespace {

// Creations minus destructions by the factory below, so a balanced create and destroy brings it
// back to 0.
int devicesMade = 0;

}  // namespace

// The factory the table's HwCreate and HwDestroy use, here making recording
// devices.
PortDevice* CreatePortDevice(LPCWSTR activePath, PortContext* port, HwBinding* binding, DWORD) {
  ++devicesMade;
  return kernel::NewObject<TestPortDevice>(activePath, port, binding);
}

// Pairs DeleteObject with the NewObject of CreatePortDevice. The argument is the base pointer, so
// the count is the test's evidence that HwDestroy came through here.
void DestroyPortDevice(PortDevice* device) {
  --devicesMade;
  kernel::DeleteObject(device);
}

namespace {

// One row per table entry. A row passes when its expected text is among the device's recorded
// operations or equals what the call returned, so a row needs to supply just one of the two.
struct EntryCase {
  const char* entry;
  // Calls the entry on the device; answers what it observed beyond the
  // recorded operations ("" when those tell it all).
  std::function<std::string(const HwFunctionTable&, TestPortDevice&)> call;
  const char* expected;  // a recorded operation, or the observation
};

std::string Text(DWORD value) { return std::to_string(value); }

const EntryCase kEntries[] = {
    {"HwStart", [](const HwFunctionTable& t, TestPortDevice& d) { return Text(t.HwStart(&d)); }, "ArmModem(1)"},
    {"HwOpenPort",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       // MakeOpen has opened the port already. Closing it and clearing the record first means that
       // an ArmReceive(1) found afterwards comes from this HwOpenPort call.
       t.HwClosePort(&d);
       d.ClearCalls();
       return Text(t.HwOpenPort(&d));
     },
     "ArmReceive(1)"},
    {"HwClosePort", [](const HwFunctionTable& t, TestPortDevice& d) { return Text(t.HwClosePort(&d)); },
     "ArmReceive(0)"},
    {"HwTakeInterrupts",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       // The two bits add up to 9. The second take must answer 0, which shows that taking the bits
       // also clears them.
       d.pendingIntr = IrqModem | IrqLine;
       const DWORD first = t.HwTakeInterrupts(&d);
       return "taken " + Text(first) + " then " + Text(t.HwTakeInterrupts(&d));
     },
     "taken 9 then 0"},
    {"HwReceive",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       // The result and the count are of no interest here; the recorded DrainReceiver alone
       // identifies the entry, so the observation stays empty.
       BYTE buffer[4];
       DWORD count = 4;
       t.HwReceive(&d, buffer, &count);
       return std::string();
     },
     "DrainReceiver"},
    {"HwTransmit",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       // Two bytes give the entry something to send, but the row is judged by the recorded
       // FillTransmitter and not by the count that comes back.
       const BYTE bytes[2] = {'a', 'b'};
       DWORD count = 2;
       t.HwTransmit(&d, bytes, &count);
       return std::string();
     },
     "FillTransmitter"},
    {"HwModemEvent",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       t.HwModemEvent(&d);
       return std::string();
     },
     "HandleModemChange"},
    {"HwLineEvent",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       t.HwLineEvent(&d);
       return std::string();
     },
     "HandleLineStatus"},
    {"HwRxBufferBytes",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       // 4321 differs from the size in DeviceValues (dword:1000 is hexadecimal, 4096), so the
       // answer must come from the device's field at the time of the call.
       d.rxBufferSize = 4321;
       return "size " + Text(t.HwRxBufferBytes(&d));
     },
     "size 4321"},
    {"HwSuspend", [](const HwFunctionTable& t, TestPortDevice& d) { return Text(t.HwSuspend(&d)); },
     "SaveHardwareState"},
    {"HwResume", [](const HwFunctionTable& t, TestPortDevice& d) { return Text(t.HwResume(&d)); },
     "RestoreHardwareState"},
    {"HwDtrOff",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       // The off and on entries share a signature, so a swapped pair would still compile. The
       // recorded argument, 0 for off and 1 for on, tells them apart.
       t.HwDtrOff(&d);
       return std::string();
     },
     "DriveDtr(0)"},
    {"HwDtrOn",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       t.HwDtrOn(&d);
       return std::string();
     },
     "DriveDtr(1)"},
    {"HwRtsOff",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       t.HwRtsOff(&d);
       return std::string();
     },
     "DriveRts(0)"},
    {"HwRtsOn",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       t.HwRtsOn(&d);
       return std::string();
     },
     "DriveRts(1)"},
    {"HwInfraredOn", [](const HwFunctionTable& t, TestPortDevice& d) { return Text(t.HwInfraredOn(&d, 57600)); },
     "ProgramBaudRate(57600,1)"},
    {"HwInfraredOff",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       // Infrared is switched on first so that the off entry has a mode to change; the row then
       // looks at both mode flags because no single recorded operation is expected.
       t.HwInfraredOn(&d, 57600);
       t.HwInfraredOff(&d);
       return "infrared " + Text(d.irMode) + " wired " + Text(d.wiredMode);
     },
     "infrared 0 wired 1"},
    {"HwBreakOff",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       t.HwBreakOff(&d);
       return std::string();
     },
     "DriveBreak(0)"},
    {"HwBreakOn",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       t.HwBreakOn(&d);
       return std::string();
     },
     "DriveBreak(1)"},
    {"HwSendNow", [](const HwFunctionTable& t, TestPortDevice& d) { return Text(t.HwSendNow(&d, 0x13)); },
     "SendByteNow(19)"},
    {"HwLineState",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       // CE_FRAME is 8. The first query reports it and the second answers 0, so the errors are
       // handed out once and cleared by the reading.
       d.lineErrors = CE_FRAME;
       COMSTAT status = {};
       const DWORD first = t.HwLineState(&d, &status);
       return "errors " + Text(first) + " then " + Text(t.HwLineState(&d, &status));
     },
     "errors 8 then 0"},
    {"HwModemLines",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       // MS_CTS_ON is 0x10 and MS_RLSD_ON is 0x80, together 0x90 or 144. Two lines at once show
       // that the whole mask is passed on.
       d.modemLines = MS_CTS_ON | MS_RLSD_ON;
       DWORD status = 0;
       t.HwModemLines(&d, &status);
       return "lines " + Text(status);
     },
     "lines 144"},
    {"HwProperties",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       // Starts zeroed, so the bytes can match the device's own only if the entry filled them in.
       // The comparison covers the whole structure.
       COMMPROP properties = {};
       t.HwProperties(&d, &properties);
       return std::memcmp(&properties, &d.commProp, sizeof(properties)) == 0 ? "the device's" : "another";
     },
     "the device's"},
    {"HwDiscard", [](const HwFunctionTable& t, TestPortDevice& d) { return Text(t.HwDiscard(&d, PURGE_TXCLEAR)); },
     "FlushTransmitter"},
    {"HwLineSettings",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       // Starts from the settings the device already holds and changes just the speed, so the
       // recorded ProgramBaudRate(19200,0) follows from that one difference.
       DCB dcb = d.dcb;
       dcb.BaudRate = 19200;
       return Text(t.HwLineSettings(&d, &dcb));
     },
     "ProgramBaudRate(19200,0)"},
    {"HwControl",
     [](const HwFunctionTable& t, TestPortDevice& d) {
       // The request has no input. The answer must be 48 bytes long with a state mask of 25, which
       // is 1 + 8 + 16: bits 0, 3 and 4.
       POWER_CAPABILITIES caps = {};
       DWORD returned = 0;
       t.HwControl(&d, IOCTL_POWER_CAPABILITIES, nullptr, 0, reinterpret_cast<BYTE*>(&caps), sizeof(caps),
                   &returned);
       return "returned " + Text(returned) + " states " + Text(caps.DeviceDx);
     },
     "returned 48 states 25"},
};

// Runs each row of kEntries as a test of its own, with a fresh open device, so a row's changes to
// the device's fields cannot reach the next one.
class HwTableEntryTest : public PortDeviceTest, public ::testing::WithParamInterface<EntryCase> {
 protected:
  std::string DeviceValues() override { return "\"RxBufferSize\"=dword:1000\n"; }
};

TEST_P(HwTableEntryTest, RunsTheDeviceOperationOfItsName) {
  // MakeOpen clears the record after setup and open, so what is found below was recorded by the
  // entry's own call.
  TestPortDevice& device = MakeOpen();
  const std::string observed = GetParam().call(kPortDeviceFunctions, device);
  const std::vector<std::string> calls = device.Calls();
  // The operation may stand anywhere in the list, since one entry can run several device
  // operations.
  const bool recorded = std::find(calls.begin(), calls.end(), GetParam().expected) != calls.end();
  EXPECT_TRUE(recorded || observed == GetParam().expected)
      << "observed \"" << observed << "\"; recorded " << ::testing::PrintToString(calls);
}

// The entry's name becomes the test's name. Names must therefore be unique and hold only letters,
// digits and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Entries, HwTableEntryTest, ::testing::ValuesIn(kEntries),
                         [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.entry); });

// The entries no case above reaches through a device: creation and
// destruction through the factory, the ones with nothing to do.
TEST_F(PortDeviceTest, CreateAndDestroyGoThroughTheFactoryAndReleaseTheBinding) {
  // The binding is not released here: it has to outlive HwCreate, because its index is read below,
  // and HwDestroy is the last call that could release it.
  HwBinding* binding = CreateHwBinding(3);
  ASSERT_NE(binding, nullptr);
  void* hw = kPortDeviceFunctions.HwCreate(kActivePath, core.Port(), binding);
  ASSERT_NE(hw, nullptr);
  EXPECT_EQ(devicesMade, 1);
  EXPECT_EQ(binding->deviceIndex, 0u) << "HwCreate takes the index";
  // Called without a check on a result; it has to return normally on a live device, as does
  // HwTimeouts, which must also answer TRUE.
  kPortDeviceFunctions.HwResetPort(hw);
  COMMTIMEOUTS timeouts = {};
  EXPECT_EQ(kPortDeviceFunctions.HwTimeouts(hw, &timeouts), TRUE);
  EXPECT_EQ(kPortDeviceFunctions.HwDestroy(hw), TRUE);
  EXPECT_EQ(devicesMade, 0);
}

TEST(HwTable, EveryEntryIsFilled) {
  const HwFunctionTable& t = kPortDeviceFunctions;
  // The entries have different signatures, so they are cast to plain pointers to be checked in one
  // loop.
  const void* const entries[] = {
      reinterpret_cast<const void*>(t.HwCreate),        reinterpret_cast<const void*>(t.HwStart),
      reinterpret_cast<const void*>(t.HwDestroy),       reinterpret_cast<const void*>(t.HwOpenPort),
      reinterpret_cast<const void*>(t.HwClosePort),     reinterpret_cast<const void*>(t.HwTakeInterrupts),
      reinterpret_cast<const void*>(t.HwReceive),       reinterpret_cast<const void*>(t.HwTransmit),
      reinterpret_cast<const void*>(t.HwModemEvent),    reinterpret_cast<const void*>(t.HwLineEvent),
      reinterpret_cast<const void*>(t.HwRxBufferBytes), reinterpret_cast<const void*>(t.HwSuspend),
      reinterpret_cast<const void*>(t.HwResume),        reinterpret_cast<const void*>(t.HwDtrOff),
      reinterpret_cast<const void*>(t.HwDtrOn),         reinterpret_cast<const void*>(t.HwRtsOff),
      reinterpret_cast<const void*>(t.HwRtsOn),         reinterpret_cast<const void*>(t.HwInfraredOn),
      reinterpret_cast<const void*>(t.HwInfraredOff),   reinterpret_cast<const void*>(t.HwBreakOff),
      reinterpret_cast<const void*>(t.HwBreakOn),       reinterpret_cast<const void*>(t.HwSendNow),
      reinterpret_cast<const void*>(t.HwLineState),     reinterpret_cast<const void*>(t.HwResetPort),
      reinterpret_cast<const void*>(t.HwModemLines),    reinterpret_cast<const void*>(t.HwProperties),
      reinterpret_cast<const void*>(t.HwDiscard),       reinterpret_cast<const void*>(t.HwLineSettings),
      reinterpret_cast<const void*>(t.HwTimeouts),      reinterpret_cast<const void*>(t.HwControl),
  };
  static_assert(sizeof(entries) / sizeof(entries[0]) == 30, "thirty entries");
  // If the table gains an entry, its size no longer equals 30 pointers and the build stops here
  // until the list above is extended as well.
  static_assert(sizeof(HwFunctionTable) == 30 * sizeof(void*), "no entry left out above");
  for (const void* entry : entries) EXPECT_NE(entry, nullptr);
}

// The helper returns the mismatches as strings, so a failure prints what differed; an empty list
// is the pass.
TEST(HwTable, AnswersANullContextAsItsRulesSay) {
  EXPECT_EQ(hwcheck::NullAnswerMismatches(kPortDeviceFunctions), std::vector<std::string>{});
}

}  // namespace
