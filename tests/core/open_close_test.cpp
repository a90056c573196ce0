// Opening and closing handles: the one-exclusive-open rule, device-only and
// status-only opens, the first-open defaults, and what survives a close.
#include "tests/core/core_fixture.h"

namespace coretest {
namespace {

using fake::HwOp;

class OpenCloseTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use port_
    // without checking it.
    ASSERT_NE(CreatePort(), nullptr);
  }
};

// The access rights of two opens made one after the other on the same port, and whether the second
// is granted while the first is still held.
struct SecondOpenCase {
  DWORD first;
  DWORD second;
  bool secondSucceeds;
};

class ExclusiveOpenTest : public OpenCloseTest, public ::testing::WithParamInterface<SecondOpenCase> {};

TEST_P(ExclusiveOpenTest, OnlyOneOpenHoldsReadOrWriteRights) {
  ASSERT_NE(Open(GetParam().first), nullptr);
  // None of the rows uses a device-only first open, so the first open is counted and a refused
  // second one must leave the count as it was.
  const DWORD countBefore = port_->openCount.load();
  kernel::SetLastError(0);
  OpenContext* second = COM_Open(port_, GetParam().second, 0);
  if (GetParam().secondSucceeds) {
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(port_->openCount.load(), countBefore + 1);
  } else {
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_ACCESS);
    EXPECT_EQ(port_->openCount.load(), countBefore);
  }
}

// Read and write share one exclusive slot, so a reader also blocks a writer. The row with 0x100000
// shows that an extra access bit does not hide the read right. Opens with access 0 never take the
// slot and succeed before or after the exclusive one, in any number tried here.
INSTANTIATE_TEST_SUITE_P(
    Rights, ExclusiveOpenTest,
    ::testing::Values(SecondOpenCase{GENERIC_READ, GENERIC_READ, false},
                      SecondOpenCase{GENERIC_READ, GENERIC_WRITE, false},
                      SecondOpenCase{kReadWrite, GENERIC_READ | 0x100000, false},
                      SecondOpenCase{GENERIC_WRITE, 0, true}, SecondOpenCase{0, kReadWrite, true},
                      SecondOpenCase{0, 0, true}));

TEST_F(OpenCloseTest, AfterTheExclusiveOpenClosesANewOneSucceeds) {
  OpenContext* first = Open(GENERIC_READ);
  // The refused attempt must not disturb the slot's holder: the close of the first handle still
  // has to free it for the next open.
  EXPECT_EQ(COM_Open(port_, GENERIC_READ, 0), nullptr);
  EXPECT_TRUE(COM_Close(first));
  EXPECT_NE(Open(GENERIC_READ), nullptr);
}

TEST_F(OpenCloseTest, DeviceOnlyOpenCarriesNoRightsAndLeavesTheHardwareClosed) {
  OpenContext* deviceOnly = Open(DEVICE_ONLY_ACCESS | GENERIC_READ);
  // The read right asked for alongside DEVICE_ONLY_ACCESS is dropped, not stored. If it stayed in
  // the record, this handle would look like one that may read.
  EXPECT_EQ(deviceOnly->access, DEVICE_ONLY_ACCESS);
  EXPECT_EQ(port_->openCount.load(), 0u);
  EXPECT_EQ(port_->exclusiveOpen, nullptr);
  EXPECT_EQ(hw().Count(HwOp::OpenPort), 0u);
  EXPECT_NE(Open(GENERIC_READ), nullptr) << "a device-only open is never the exclusive one";
  EXPECT_EQ(port_->openCount.load(), 1u);
}

// The three opens give a count of 2, since the device-only one is left out. Closing the exclusive
// handle takes it to 1 and the hardware stays open; closing the status-only handle takes it to 0
// and closes the hardware, although the device-only handle is still held.
TEST_F(OpenCloseTest, OnlyTheLastCountedCloseClosesTheHardware) {
  OpenContext* deviceOnly = Open(DEVICE_ONLY_ACCESS);
  OpenContext* exclusive = Open(kReadWrite);
  OpenContext* statusOnly = Open(0);
  EXPECT_EQ(hw().Count(HwOp::OpenPort), 1u);
  EXPECT_TRUE(COM_Close(exclusive));
  EXPECT_EQ(hw().Count(HwOp::ClosePort), 0u);
  EXPECT_TRUE(COM_Close(statusOnly));
  EXPECT_EQ(hw().Count(HwOp::ClosePort), 1u) << "device-only opens do not keep the hardware open";
  EXPECT_TRUE(COM_Close(deviceOnly));
  EXPECT_EQ(hw().Count(HwOp::ClosePort), 1u);
}

TEST_F(OpenCloseTest, FirstOpenHandsDefaultsToTheHardwareThenOpensAndPurges) {
  Open();
  // The hardware gets its line settings and timeouts before it is opened, and the receive purge
  // comes after the open. The exact comparison also rules out a second call of any of these kinds.
  auto ops = hw().Ops({HwOp::LineSettings, HwOp::Timeouts, HwOp::OpenPort, HwOp::Discard});
  EXPECT_EQ(ops, (std::vector<HwOp>{HwOp::LineSettings, HwOp::Timeouts, HwOp::OpenPort, HwOp::Discard}));
  EXPECT_EQ(hw().CallsOf(HwOp::Discard).at(0).arg, PURGE_RXCLEAR);
  EXPECT_EQ(hw().LastLineSettings().BaudRate, 9600u);
  EXPECT_EQ(hw().Count(HwOp::DtrOn) + hw().Count(HwOp::RtsOn), 0u) << "the first open does not drive DTR or RTS";
}

TEST_F(OpenCloseTest, RefusedHardwareOpenFailsWith110AndLeavesNothing) {
  const long before = host::TotalLiveResources();
  hw().SetOpenResult(FALSE);
  kernel::SetLastError(0);
  EXPECT_EQ(COM_Open(port_, kReadWrite, 0), nullptr);
  EXPECT_EQ(kernel::GetLastError(), ERROR_OPEN_FAILED);
  EXPECT_EQ(port_->openCount.load(), 0u);
  EXPECT_EQ(port_->exclusiveOpen, nullptr);
  // The list of opens is circular with its head inside the port: a head that points to itself
  // means an empty list, so the failed record was unlinked.
  EXPECT_EQ(port_->opens.next, &port_->opens);
  EXPECT_EQ(host::TotalLiveResources(), before);
  hw().SetOpenResult(TRUE);
  EXPECT_NE(Open(kReadWrite), nullptr);
  // The refused attempt is counted too, which makes this the second OpenPort and shows that the
  // hardware is asked again.
  EXPECT_EQ(hw().Count(HwOp::OpenPort), 2u);
}

TEST_F(OpenCloseTest, OutOfMemoryOpenFailsWithoutALastError) {
  // Fails the first allocation and then the first event creation inside COM_Open. Either way the
  // caller gets null with the last error still 0, so a failed open cannot always be told by its
  // error code.
  for (host::ResourceKind kind : {host::ResourceKind::Memory, host::ResourceKind::Event}) {
    const long before = host::TotalLiveResources();
    host::FailNthCreation(kind, 1);
    kernel::SetLastError(0);
    EXPECT_EQ(COM_Open(port_, kReadWrite, 0), nullptr);
    EXPECT_EQ(kernel::GetLastError(), 0u);
    EXPECT_EQ(host::TotalLiveResources(), before);
    // Cleared in each round, so that the next round and the final open start without a pending
    // failure.
    host::ClearFailureInjection();
  }
  EXPECT_NE(Open(kReadWrite), nullptr) << "a failed open does not leave exclusiveOpen set";
}

TEST_F(OpenCloseTest, FirstOpenDefaultsWithTheSmallestRing) {
  OpenContext* open = Open();
  const DCB dcb = GetDcb(open);
  EXPECT_EQ(dcb.DCBlength, 28u);
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.fBinary, 1u);
  EXPECT_EQ(dcb.fParity, 0u);
  EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
  EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
  EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_ENABLE);
  EXPECT_EQ(dcb.fDsrSensitivity, 0u);
  EXPECT_EQ(dcb.fTXContinueOnXoff, 0u);
  EXPECT_EQ(dcb.fOutX, 0u);
  EXPECT_EQ(dcb.fInX, 0u);
  EXPECT_EQ(dcb.fErrorChar, 0u);
  EXPECT_EQ(dcb.fNull, 0u);
  EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_ENABLE);
  EXPECT_EQ(dcb.fAbortOnError, 0u);
  // The limits derive from the ring size: 2048 / 2 = 1024 for XonLim and 2048 / 8 = 256 for
  // XoffLim.
  EXPECT_EQ(dcb.XonLim, 1024);
  EXPECT_EQ(dcb.XoffLim, 256);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_EQ(dcb.XonChar, 0x11);
  EXPECT_EQ(dcb.XoffChar, 0x13);
  EXPECT_EQ(dcb.ErrorChar, 0x0D);
  EXPECT_EQ(dcb.EofChar, 0x0D);
  EXPECT_EQ(dcb.EvtChar, 0x0D);
  COMMTIMEOUTS timeouts{};
  ASSERT_TRUE(Ioctl(open, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &timeouts, sizeof(timeouts)));
  // With these defaults a read of 20 bytes has a total limit of 10 x 20 + 100 = 300 ms, and a gap
  // of more than 250 ms between bytes ends it sooner. Both write values are 0, which means no
  // total write limit.
  EXPECT_EQ(timeouts.ReadIntervalTimeout, 250u);
  EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 10u);
  EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 100u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);
}

// Every changed setting differs from its default, so a value that survives the reopen shows up.
// The close takes the open count to 0, which makes the next Open a first open again.
TEST_F(OpenCloseTest, ACloseAndFirstOpenRestoreLineSettingsButKeepTimeoutsAndErrors) {
  OpenContext* open = Open();
  DCB changed = GetDcb(open);
  changed.BaudRate = 115200;
  changed.ByteSize = 7;
  changed.Parity = EVENPARITY;
  changed.StopBits = TWOSTOPBITS;
  changed.fDtrControl = DTR_CONTROL_HANDSHAKE;
  changed.fRtsControl = RTS_CONTROL_HANDSHAKE;
  changed.fOutX = 1;
  changed.fInX = 1;
  changed.XonChar = 0x21;
  changed.XoffChar = 0x23;
  ASSERT_TRUE(SetDcb(open, changed));
  // Five different values let the later comparison catch a field that was swapped as well as one
  // that was reset.
  const COMMTIMEOUTS timeouts = {1, 2, 3, 4, 5};
  SetTimeouts(open, timeouts);
  // A 2048-byte ring holds 2047 bytes, so this fills it. With free space below XoffLim and DTR in
  // handshake mode, the driver also drops DTR, which gives the reopen a throttle flag to clear.
  Receive(std::vector<BYTE>(2047, 'A'));
  Receive({1, 2, 3});  // ring full: CE_RXOVER pending
  ASSERT_TRUE(FlowFlagSet(port_, kDtrDropped));
  ASSERT_TRUE(COM_Close(open));

  open = Open();
  const DCB dcb = GetDcb(open);
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_ENABLE);
  EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_ENABLE);
  EXPECT_EQ(dcb.fOutX, 0u);
  EXPECT_EQ(dcb.fInX, 0u);
  EXPECT_EQ(dcb.XonChar, 0x11);
  EXPECT_EQ(dcb.XoffChar, 0x13);
  // A flag left from the earlier session would hold back transmission, or mark the peer as
  // stopped, under settings that no longer use that flow control.
  EXPECT_EQ(port_->flowFlags.load() & (kSoftwareFlowRx | kTxHeldByXoff | kXoffSent | kDtrDropped | kRtsDropped),
            0u);
  COMMTIMEOUTS kept{};
  ASSERT_TRUE(Ioctl(open, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &kept, sizeof(kept)));
  // COMMTIMEOUTS is five DWORDs without padding, so comparing the raw bytes is exact.
  EXPECT_EQ(std::memcmp(&kept, &timeouts, sizeof(kept)), 0);
  const SERIAL_DEV_STATUS status = Status(open);
  EXPECT_EQ(status.Errors & CE_RXOVER, CE_RXOVER) << "pending errors survive a close";
  EXPECT_EQ(status.ComStat.cbInQue, 0u) << "the first open empties the ring";
}

TEST_F(OpenCloseTest, LargeRingTruncatesTheLimitsTo16Bits) {
  // SetUp has already made a port with the default buffer, and the ring size is fixed at creation,
  // so the port has to be made anew.
  DestroyPort();
  ASSERT_NE(CreatePort(65536), nullptr);
  ASSERT_EQ(port_->rxRing.Size(), 131072u);
  const DCB dcb = GetDcb(Open());
  // Half the ring is 65536, which is 0 in the 16-bit field; an eighth is 16384 and still fits.
  // With XonLim at 0, a peer throttled under these defaults is released only once the ring is
  // empty.
  EXPECT_EQ(dcb.XonLim, 0);
  EXPECT_EQ(dcb.XoffLim, 16384);
}

TEST_F(OpenCloseTest, CloseAndPreCloseResultsForBadHandles) {
  // A zeroed record has no port behind it. COM_Close reports it as an invalid handle, while
  // COM_PreClose answers FALSE and leaves the last error alone.
  OpenContext orphan{};
  kernel::SetLastError(0);
  EXPECT_FALSE(COM_Close(nullptr));
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_HANDLE);
  kernel::SetLastError(0);
  EXPECT_FALSE(COM_Close(&orphan));
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_HANDLE);
  kernel::SetLastError(0);
  EXPECT_FALSE(COM_PreClose(&orphan));
  EXPECT_EQ(kernel::GetLastError(), 0u);
}

// A counted open on a port whose count is already 0 cannot be closed; its
// pre-close answers 1 with last error 6.
TEST_F(OpenCloseTest, CountedOpenOnAClosedPortIsRefused) {
  OpenContext* open = Open(0);
  // Forces a state that ordinary calls do not produce: a counted record still linked to a port
  // whose count says closed.
  port_->openCount.store(0);
  kernel::SetLastError(0);
  EXPECT_TRUE(COM_PreClose(open));
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_HANDLE);
  kernel::SetLastError(0);
  EXPECT_FALSE(COM_Close(open));
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_HANDLE);
  // The refused close left the record in place, so restoring the count lets an ordinary close
  // release it before teardown.
  port_->openCount.store(1);
  EXPECT_TRUE(COM_Close(open));
}

TEST_F(OpenCloseTest, PreCloseOfADeviceOnlyOpenTouchesNothing) {
  OpenContext* exclusive = Open(kReadWrite);
  SetWaitMask(exclusive, EV_RXCHAR);
  OpenContext* deviceOnly = Open(DEVICE_ONLY_ACCESS);
  EXPECT_TRUE(COM_PreClose(deviceOnly));
  // The exclusive handle stands in for other users of the port: its reads and writes must not be
  // told to abort, and its wait mask must stay set, when an unrelated device-only handle goes
  // away.
  EXPECT_EQ(port_->flowFlags.load() & (kAbortRead | kAbortWrite), 0u);
  EXPECT_EQ(exclusive->eventMask, EV_RXCHAR);
}

}  // namespace
}  // namespace coretest
