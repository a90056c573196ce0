// The hardware table's answers without a device: every forwarder tolerates a
// null context with the result the core relies on, and the binding record.
#include <gtest/gtest.h>

#include "driver/binding/hw_binding.h"
#include "platform/host/resources.h"
#include "platform/kernel.h"

namespace {

const HwFunctionTable& Table() { return kPortDeviceFunctions; }

// Two bindings with different indexes show that the index belongs to each binding while the table
// is shared.
TEST(HwBinding, CreateHwBindingRecordsTheIndexAndTheOneTable) {
  HwBinding* first = CreateHwBinding(7);
  HwBinding* second = CreateHwBinding(0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->deviceIndex, 7u);
  EXPECT_EQ(first->table, &kPortDeviceFunctions);
  EXPECT_EQ(second->table, first->table);
  // HwDestroy frees a binding only with its device; these go by hand.
  kernel::DeleteObject(first);
  kernel::DeleteObject(second);
}

TEST(HwBinding, CreateHwBindingAnswersNullWhenMemoryIsShort) {
  host::FailNthCreation(host::ResourceKind::Object, 1);
  EXPECT_EQ(CreateHwBinding(1), nullptr);
  // The expectation above is an EXPECT, so even a mismatch gets here and the injected failure
  // cannot spill into a later test.
  host::ClearFailureInjection();
}

TEST(HwBinding, HwCreateWithoutABindingAnswersNull) {
  EXPECT_EQ(Table().HwCreate(L"Drivers\\Active\\01", nullptr, nullptr), nullptr);
}

// The answers differ by entry: HwStart, the infrared pair, HwSendNow and HwTimeouts report TRUE,
// while HwDestroy, the port open and close, HwDiscard, HwLineSettings and HwControl report FALSE.
// One common null result for all forwarders would therefore fail here.
TEST(HwBinding, EveryEntryToleratesANullDevice) {
  const HwFunctionTable& hw = Table();
  EXPECT_EQ(hw.HwStart(nullptr), TRUE);
  EXPECT_EQ(hw.HwDestroy(nullptr), FALSE);
  EXPECT_EQ(hw.HwOpenPort(nullptr), FALSE);
  EXPECT_EQ(hw.HwClosePort(nullptr), FALSE);
  EXPECT_EQ(hw.HwTakeInterrupts(nullptr), 0u);
  BYTE buffer[4] = {};
  // Starts at a nonzero value so that a forwarder storing its result of 0 bytes here would be
  // noticed.
  DWORD count = 4;
  EXPECT_EQ(hw.HwReceive(nullptr, buffer, &count), 0u);
  EXPECT_EQ(count, 4u) << "count untouched";
  hw.HwTransmit(nullptr, buffer, &count);
  EXPECT_EQ(count, 4u);
  hw.HwModemEvent(nullptr);
  hw.HwLineEvent(nullptr);
  EXPECT_EQ(hw.HwRxBufferBytes(nullptr), 0u);
  EXPECT_EQ(hw.HwSuspend(nullptr), 0u);
  EXPECT_EQ(hw.HwResume(nullptr), 0u);
  hw.HwDtrOff(nullptr);
  hw.HwDtrOn(nullptr);
  hw.HwRtsOff(nullptr);
  hw.HwRtsOn(nullptr);
  EXPECT_EQ(hw.HwInfraredOn(nullptr, 115200), TRUE);
  EXPECT_EQ(hw.HwInfraredOff(nullptr), TRUE);
  hw.HwBreakOff(nullptr);
  hw.HwBreakOn(nullptr);
  EXPECT_EQ(hw.HwSendNow(nullptr, 0x11), TRUE);
  COMSTAT status = {};
  // Set beforehand because a forwarder that cleared the record would go unnoticed if it were all
  // zero already.
  status.fEof = 1;
  EXPECT_EQ(hw.HwLineState(nullptr, &status), 0xFFFFFFFFu);
  EXPECT_EQ(status.fEof, 1u) << "nothing touched";
  hw.HwResetPort(nullptr);
  // A mixed bit pattern shows both a cleared word and one overwritten with modem bits.
  DWORD modem = 0x1234;
  hw.HwModemLines(nullptr, &modem);
  EXPECT_EQ(modem, 0x1234u);
  COMMPROP properties = {};
  properties.wPacketLength = 99;
  hw.HwProperties(nullptr, &properties);
  EXPECT_EQ(properties.wPacketLength, 99);
  EXPECT_EQ(hw.HwDiscard(nullptr, PURGE_RXCLEAR), FALSE);
  DCB dcb = {};
  EXPECT_EQ(hw.HwLineSettings(nullptr, &dcb), FALSE);
  COMMTIMEOUTS timeouts = {};
  EXPECT_EQ(hw.HwTimeouts(nullptr, &timeouts), TRUE);
  DWORD returned = 0;
  EXPECT_EQ(hw.HwControl(nullptr, IOCTL_POWER_CAPABILITIES, nullptr, 0, buffer, 4, &returned), FALSE);
}

// Nothing lives at address 0x10, so a forwarder that used the context before checking the record
// pointer would most likely crash. The three results checked are the same as for a null device
// with a valid record.
TEST(HwBinding, NullRecordPointersAreToleratedWithADeviceContextToo) {
  // Any non-null context: these entries must not reach the device at all.
  void* notADevice = reinterpret_cast<void*>(0x10);
  EXPECT_EQ(Table().HwLineState(notADevice, nullptr), 0xFFFFFFFFu);
  Table().HwModemLines(notADevice, nullptr);
  Table().HwProperties(notADevice, nullptr);
  EXPECT_EQ(Table().HwLineSettings(notADevice, nullptr), FALSE);
  EXPECT_EQ(Table().HwTimeouts(notADevice, nullptr), TRUE);
}

}  // namespace
