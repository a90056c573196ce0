// COM_IOControl: who may send what, the size checks, each request's action and
// answer, forwarding to the hardware and the process-exit notification.
#include <sys/mman.h>

#include "tests/core/core_fixture.h"

namespace coretest {
namespace {

using fake::HwOp;

// Preset in output variables, so that a test can tell an answer of 0 from a variable the driver
// never wrote.
constexpr DWORD kSentinel = 0xA5A5A5A5u;

// Base of the suites below: one port with one open from the fixture's default Open(), plus the
// last error of the latest Send.
class ControlTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_NE(CreatePort(), nullptr);
    open_ = Open();
    // Creating and opening the port may already call the hardware double. Dropping those calls
    // lets the tests count from zero; ActionTest, for one, expects exactly one call in total.
    hw().ClearCalls();
  }

  // Sends code with roomy zeroed buffers; answers the result and leaves the
  // last error in error_.
  BOOL Send(OpenContext* open, DWORD code) {
    // 64 bytes cover the largest record in the SizeCheckTest table, so a refusal seen through Send
    // does not come from a short buffer. The zeros also act as input: IOCTL_SERIAL_SET_WAIT_MASK
    // sent this way sets an empty mask.
    std::vector<BYTE> input(64, 0), output(64, 0);
    DWORD returned = 0;
    // Cleared first, so that error_ cannot hold a code left by an earlier call; a request that
    // fails without setting an error leaves 0.
    kernel::SetLastError(0);
    const BOOL result = COM_IOControl(open, code, input.data(), 64, output.data(), 64, &returned);
    error_ = kernel::GetLastError();
    return result;
  }

  OpenContext* open_ = nullptr;
  DWORD error_ = 0;
};

// The codes step by 4 from function 1 to 23: 0x1B0000 + 4 * 1 = 0x1B0004 up to 0x1B0000 + 4 * 23 =
// 0x1B005C. The list is built on the first call and shared afterwards.
const std::vector<DWORD>& SerialCodes() {
  static const std::vector<DWORD> codes = [] {
    std::vector<DWORD> all;
    for (DWORD fn = 1; fn <= 23; ++fn) all.push_back(0x1B0000 + 4 * fn);
    return all;
  }();
  return codes;
}

// The order matters: the device-only test sends these in turn and compares the forwarded codes
// with this list element by element.
const std::vector<DWORD> kPowerCodes = {IOCTL_POWER_CAPABILITIES, IOCTL_POWER_GET, IOCTL_POWER_SET,
                                        IOCTL_POWER_QUERY, IOCTL_REGISTER_POWER_RELATIONSHIP};

TEST_F(ControlTest, StatusOnlyOpenMaySendOnlyItsList) {
  OpenContext* statusOnly = Open(0);
  const std::vector<DWORD> allowed = {IOCTL_SERIAL_GET_WAIT_MASK,   IOCTL_SERIAL_SET_WAIT_MASK,
                                      IOCTL_SERIAL_WAIT_ON_MASK,    IOCTL_SERIAL_GET_MODEMSTATUS,
                                      IOCTL_SERIAL_GET_PROPERTIES,  IOCTL_SERIAL_GET_TIMEOUTS,
                                      IOCTL_POWER_CAPABILITIES,     IOCTL_POWER_SET,
                                      IOCTL_POWER_QUERY};
  std::vector<DWORD> codes = SerialCodes();
  codes.insert(codes.end(), kPowerCodes.begin(), kPowerCodes.end());
  // Lies between functions 1 (0x1B0004) and 2 (0x1B0008), so it is no serial code. A status-only
  // open must be refused it as well, not have it forwarded.
  codes.push_back(0x1B0006);
  for (DWORD code : codes) {
    SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << code);
    const bool isAllowed = std::find(allowed.begin(), allowed.end(), code) != allowed.end();
    const BOOL result = Send(statusOnly, code);
    if (isAllowed) {
      // Only the access refusal is ruled out, because an allowed request may still fail for
      // another reason. IOCTL_SERIAL_WAIT_ON_MASK does so here: the mask is empty, so it fails at
      // once with 87 instead of blocking the loop.
      EXPECT_NE(error_, ERROR_INVALID_ACCESS);
    } else {
      EXPECT_FALSE(result);
      EXPECT_EQ(error_, ERROR_INVALID_ACCESS);
    }
  }
  // A refused request must not have reached the hardware before its error was set.
  EXPECT_EQ(hw().Ops({HwOp::DtrOn, HwOp::BreakOn, HwOp::SendNow, HwOp::Discard}).size(), 0u);
}

TEST_F(ControlTest, DeviceOnlyOpenGetsOnlyThePowerRequestsEvenOnAClosedPort) {
  ASSERT_TRUE(COM_Close(open_));
  OpenContext* deviceOnly = Open(DEVICE_ONLY_ACCESS);
  // A device-only open does not count as an open of the port, so the port is still closed for the
  // requests that follow.
  ASSERT_EQ(port_->openCount.load(), 0u);
  for (DWORD code : SerialCodes()) {
    EXPECT_FALSE(Send(deviceOnly, code));
    // The refusal is 6 here, not the 12 a status-only open gets.
    EXPECT_EQ(error_, ERROR_INVALID_HANDLE);
  }
  EXPECT_FALSE(Send(deviceOnly, IOCTL_PSL_NOTIFY));
  EXPECT_EQ(error_, ERROR_INVALID_HANDLE);
  hw().ClearCalls();
  hw().SetControlResult(TRUE);
  for (DWORD code : kPowerCodes) {
    EXPECT_TRUE(Send(deviceOnly, code));
  }
  std::vector<DWORD> forwarded;
  for (const fake::HwCall& call : hw().CallsOf(HwOp::Control)) forwarded.push_back(call.arg);
  // Comparing whole vectors checks that each power code was forwarded once, in the order sent, and
  // that nothing else was.
  EXPECT_EQ(forwarded, kPowerCodes);
  hw().SetControlResult(FALSE);
  EXPECT_FALSE(Send(deviceOnly, IOCTL_POWER_SET));
  // When the hardware declines a forwarded code, the caller sees 87.
  EXPECT_EQ(error_, ERROR_INVALID_PARAMETER);
}

TEST_F(ControlTest, BadHandlesAndClosedPortsAreRefusedWith6) {
  EXPECT_FALSE(Send(nullptr, IOCTL_SERIAL_SET_BREAK_ON));
  EXPECT_EQ(error_, ERROR_INVALID_HANDLE);
  // A record with no port: port is null after value initialisation.
  OpenContext orphan{};
  EXPECT_FALSE(Send(&orphan, IOCTL_SERIAL_SET_BREAK_ON));
  EXPECT_EQ(error_, ERROR_INVALID_HANDLE);
  // A record with a valid port and full access, so only the port's closed state is left to refuse
  // it. A local record stands in for open_, which must not be used once it has been closed.
  OpenContext stale{};
  stale.port = port_;
  stale.access = kReadWrite;
  ASSERT_TRUE(COM_Close(open_));
  EXPECT_FALSE(Send(&stale, IOCTL_SERIAL_SET_BREAK_ON));
  EXPECT_EQ(error_, ERROR_INVALID_HANDLE);
  EXPECT_EQ(hw().Count(HwOp::BreakOn), 0u);
}

// One request with the smallest buffer size it accepts; isInput tells whether that buffer is the
// input or the output.
struct SizeCase {
  DWORD code;
  DWORD size;
  bool isInput;
};

class SizeCheckTest : public ControlTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeCheckTest, ShortOrMissingBuffersAreRefusedWith87AndNothingIsWritten) {
  const SizeCase& c = GetParam();
  std::vector<BYTE> buffer(64, 0xA5);
  struct Variant {
    const char* name;
    BYTE* pointer;
    DWORD size;
    bool withReturned;
  };
  // One byte less than needed, then a null pointer with the full size, so each check is met on its
  // own. For IOCTL_SERIAL_IMMEDIATE_CHAR the short size is 1 - 1 = 0 with a valid pointer.
  std::vector<Variant> variants = {{"short", buffer.data(), c.size - 1, true}, {"null", nullptr, c.size, true}};
  // Requests that answer data must also be given somewhere to store the returned length; this
  // variant has a good buffer and lacks only that.
  if (!c.isInput) variants.push_back({"no returned length", buffer.data(), c.size, false});
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    DWORD returned = kSentinel;
    kernel::SetLastError(0);
    const BOOL result = c.isInput ? COM_IOControl(open_, c.code, v.pointer, v.size, nullptr, 0, &returned)
                                  : COM_IOControl(open_, c.code, nullptr, 0, v.pointer, v.size,
                                                  v.withReturned ? &returned : nullptr);
    EXPECT_FALSE(result);
    EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_PARAMETER);
    // A refusal leaves both the returned length and the buffer untouched, so the checks must come
    // before the first write.
    EXPECT_EQ(returned, kSentinel);
    EXPECT_EQ(buffer, std::vector<BYTE>(64, 0xA5));
  }
  EXPECT_EQ(hw().Ops({HwOp::SendNow, HwOp::Discard, HwOp::LineSettings, HwOp::Timeouts, HwOp::LineState}).size(),
            0u);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SizeCheckTest,
    ::testing::Values(SizeCase{IOCTL_SERIAL_GET_WAIT_MASK, 4, false}, SizeCase{IOCTL_SERIAL_SET_WAIT_MASK, 4, true},
                      SizeCase{IOCTL_SERIAL_WAIT_ON_MASK, 4, false}, SizeCase{IOCTL_SERIAL_GET_COMMSTATUS, 16, false},
                      SizeCase{IOCTL_SERIAL_GET_MODEMSTATUS, 4, false},
                      SizeCase{IOCTL_SERIAL_GET_PROPERTIES, 64, false},
                      SizeCase{IOCTL_SERIAL_SET_TIMEOUTS, 20, true}, SizeCase{IOCTL_SERIAL_GET_TIMEOUTS, 20, false},
                      SizeCase{IOCTL_SERIAL_PURGE, 4, true}, SizeCase{IOCTL_SERIAL_IMMEDIATE_CHAR, 1, true},
                      SizeCase{IOCTL_SERIAL_GET_DCB, 28, false}, SizeCase{IOCTL_SERIAL_SET_DCB, 28, true}));

struct ActionCase {
  DWORD code;
  HwOp op;
};

class ActionTest : public ControlTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ActionTest, RequestCallsItsHardwareOperation) {
  EXPECT_TRUE(Send(open_, GetParam().code));
  EXPECT_EQ(hw().Count(GetParam().op), 1u);
  // The total matters as much as the count above: the request must not trigger a second, different
  // operation.
  EXPECT_EQ(hw().Calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ActionTest,
    ::testing::Values(ActionCase{IOCTL_SERIAL_SET_BREAK_ON, HwOp::BreakOn},
                      ActionCase{IOCTL_SERIAL_SET_BREAK_OFF, HwOp::BreakOff},
                      ActionCase{IOCTL_SERIAL_SET_DTR, HwOp::DtrOn}, ActionCase{IOCTL_SERIAL_CLR_DTR, HwOp::DtrOff},
                      ActionCase{IOCTL_SERIAL_SET_RTS, HwOp::RtsOn}, ActionCase{IOCTL_SERIAL_CLR_RTS, HwOp::RtsOff},
                      ActionCase{IOCTL_SERIAL_ENABLE_IR, HwOp::InfraredOn},
                      ActionCase{IOCTL_SERIAL_DISABLE_IR, HwOp::InfraredOff}));

TEST_F(ControlTest, HandshakeModesRefuseManualDtrAndRts) {
  DCB dcb = GetDcb(open_);
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  ASSERT_TRUE(SetDcb(open_, dcb));
  // SetDcb itself programs the hardware; without this the check for no calls at the end would
  // fail.
  hw().ClearCalls();
  for (DWORD code : {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_CLR_RTS}) {
    EXPECT_FALSE(Send(open_, code));
    EXPECT_EQ(error_, ERROR_INVALID_PARAMETER);
  }
  EXPECT_TRUE(hw().Calls().empty());
}

TEST_F(ControlTest, EnableInfraredPassesTheBaudRateAndItsRefusalSetsNoError) {
  EXPECT_TRUE(Send(open_, IOCTL_SERIAL_ENABLE_IR));
  // 9600 is the rate of the port's initial DCB, which the getter test below reads back too.
  EXPECT_EQ(hw().CallsOf(HwOp::InfraredOn).at(0).arg, 9600u);
  hw().SetInfraredOnResult(FALSE);
  EXPECT_FALSE(Send(open_, IOCTL_SERIAL_ENABLE_IR));
  // Send cleared the error beforehand, so 0 shows that the driver set none. A forwarded code that
  // the hardware declines gives 87 instead.
  EXPECT_EQ(error_, 0u);
}

TEST_F(ControlTest, XoffAndXonRequestsActOnlyWithSoftwareFlowControl) {
  // With fInX still off the request succeeds but changes nothing, so the status shows no hold.
  EXPECT_TRUE(Send(open_, IOCTL_SERIAL_SET_XOFF));
  EXPECT_FALSE(Status(open_).ComStat.fXoffHold);
  DCB dcb = GetDcb(open_);
  dcb.fInX = 1;
  ASSERT_TRUE(SetDcb(open_, dcb));
  EXPECT_TRUE(Send(open_, IOCTL_SERIAL_SET_XOFF));
  SERIAL_DEV_STATUS status = Status(open_);
  EXPECT_TRUE(status.ComStat.fXoffHold);
  EXPECT_TRUE(status.ComStat.fXoffSent);
  EXPECT_TRUE(Send(open_, IOCTL_SERIAL_SET_XON));
  status = Status(open_);
  EXPECT_FALSE(status.ComStat.fXoffHold);
  EXPECT_FALSE(status.ComStat.fXoffSent);
  EXPECT_EQ(hw().Count(HwOp::SendNow), 0u) << "the requests send no character";
}

TEST_F(ControlTest, CommStatusTakesTheErrorsAndReportsTheQueues) {
  // 2047 characters fill the receive ring; the next one is lost, which is why cbInQue below is
  // still 2047 and not 2048.
  Receive(std::vector<BYTE>(2047, 'a'));
  Receive({1});  // dropped: CE_RXOVER
  hw().SetLineErrors(CE_FRAME);
  hw().SetModemStatus(0);  // the double reports CTS low as fCtsHold
  SERIAL_DEV_STATUS status{};
  // Starting from a nonzero value proves that the driver stores the errors rather than merging
  // them into the caller's record.
  status.Errors = kSentinel;
  DWORD returned = 0;
  ASSERT_TRUE(Ioctl(open_, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof(status), &returned));
  EXPECT_EQ(returned, 16u);
  EXPECT_EQ(status.Errors, CE_RXOVER | CE_FRAME);
  EXPECT_EQ(status.ComStat.cbInQue, 2047u);
  EXPECT_EQ(status.ComStat.cbOutQue, 0u);
  EXPECT_TRUE(status.ComStat.fCtsHold);
  EXPECT_EQ(Status(open_).Errors, 0u) << "taken by the first request";
}

TEST_F(ControlTest, ShortStatusRequestLeavesThePendingErrors) {
  Receive(std::vector<BYTE>(2047, 'a'));
  Receive({1});
  // One byte less than the 16-byte record. Reading the status clears the errors, so the size must
  // be checked first, or a refused call would lose CE_RXOVER.
  BYTE small[15];
  EXPECT_FALSE(Ioctl(open_, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, small, sizeof(small)));
  EXPECT_EQ(Status(open_).Errors, CE_RXOVER);
}

TEST_F(ControlTest, GettersCopyTheirRecordsAndTheirLength) {
  SetWaitMask(open_, EV_CTS | EV_RING);
  hw().SetModemStatus(MS_CTS_ON | MS_RLSD_ON);
  // Five different values, so that a swapped or missing field shows up in the comparison below.
  const COMMTIMEOUTS timeouts = {11, 22, 33, 44, 55};
  SetTimeouts(open_, timeouts);
  EXPECT_EQ(hw().CallsOf(HwOp::Timeouts).back().arg, 11u);

  DWORD value = 0;
  DWORD returned = 0;
  ASSERT_TRUE(Ioctl(open_, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &value, 4, &returned));
  EXPECT_EQ(value, EV_CTS | EV_RING);
  EXPECT_EQ(returned, 4u);
  ASSERT_TRUE(Ioctl(open_, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &value, 4, &returned));
  EXPECT_EQ(value, MS_CTS_ON | MS_RLSD_ON);
  EXPECT_EQ(returned, 4u);
  COMMTIMEOUTS gotTimeouts{};
  ASSERT_TRUE(Ioctl(open_, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &gotTimeouts, 20, &returned));
  EXPECT_EQ(std::memcmp(&gotTimeouts, &timeouts, 20), 0);
  EXPECT_EQ(returned, 20u);
  COMMPROP properties{};
  ASSERT_TRUE(Ioctl(open_, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &properties, 64, &returned));
  EXPECT_EQ(returned, 64u);
  // This and wcProvChar are the last two fields of the 64-byte record, so a copy cut short would
  // leave them zero.
  EXPECT_EQ(properties.dwProvSpec2, 0xA5A5A5A5u);
  EXPECT_EQ(properties.wcProvChar[0], u'Z');
  DCB dcb{};
  ASSERT_TRUE(Ioctl(open_, IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, 28, &returned));
  EXPECT_EQ(returned, 28u);
  EXPECT_EQ(dcb.BaudRate, 9600u);
}

TEST_F(ControlTest, ImmediateCharacterIsSentAtOnce) {
  // The top bit is set on purpose: a sign-extended character would arrive as 0xFFFFFFE7.
  const BYTE character = 0xE7;
  EXPECT_TRUE(Ioctl(open_, IOCTL_SERIAL_IMMEDIATE_CHAR, &character, 1));
  EXPECT_EQ(hw().CallsOf(HwOp::SendNow).at(0).arg, 0xE7u);
}

TEST_F(ControlTest, QueueSizeIsNotSupported) {
  EXPECT_FALSE(Send(open_, IOCTL_SERIAL_SET_QUEUE_SIZE));
  EXPECT_EQ(error_, ERROR_NOT_SUPPORTED);
  kernel::SetLastError(0);
  // Repeated without buffers: the answer is still 50, so the code is refused before any size check
  // could give 87.
  EXPECT_FALSE(Ioctl(open_, IOCTL_SERIAL_SET_QUEUE_SIZE));
  EXPECT_EQ(kernel::GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(ControlTest, CodesOutsideTheSerialSetAreForwarded) {
  // 0x1B0000 and 0x1B0060 are the neighbours just below and above the serial range 0x1B0004 to
  // 0x1B005C; 0x1B0006 is inside it but off the step of 4.
  for (DWORD code : {0x1B0006u, 0x1B0060u, 0x1B0000u, 0x12345678u}) {
    hw().ClearCalls();
    hw().SetControlResult(FALSE);
    EXPECT_FALSE(Send(open_, code));
    EXPECT_EQ(error_, ERROR_INVALID_PARAMETER);
    ASSERT_EQ(hw().Count(HwOp::Control), 1u);
    EXPECT_EQ(hw().CallsOf(HwOp::Control).at(0).arg, code);
    hw().SetControlResult(TRUE);
    EXPECT_TRUE(Send(open_, code));
  }
}

TEST_F(ControlTest, WaitOnMaskReturnsTheMaskedEventsSinceTheLastWait) {
  SetWaitMask(open_, EV_RXCHAR);
  // Raised before the wait begins, so the wait must find the events already recorded and return
  // without blocking. EV_CTS is outside the mask and is left out of the answer.
  RaiseCommEvents(port_, EV_RXCHAR | EV_CTS);
  DWORD mask = kSentinel;
  DWORD returned = 0;
  ASSERT_TRUE(Ioctl(open_, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &mask, 4, &returned));
  EXPECT_EQ(mask, EV_RXCHAR);
  EXPECT_EQ(returned, 4u);
}

TEST_F(ControlTest, WaitOnAnEmptyMaskFailsAtOnceButStillAnswersTheMask) {
  // The open has not set a mask yet, so it is 0 and no event could ever end a wait. The call
  // fails, yet it still writes the mask and the length.
  DWORD mask = kSentinel;
  DWORD returned = 0;
  kernel::SetLastError(0);
  EXPECT_FALSE(Ioctl(open_, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &mask, 4, &returned));
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(returned, 4u);
}

TEST_F(ControlTest, EventsOutsideEveryMaskAreNotMarked) {
  OpenContext* other = Open(0);
  SetWaitMask(other, EV_RING);
  SetWaitMask(open_, EV_CTS);
  RaiseCommEvents(port_, EV_DSR);
  EXPECT_EQ(open_->eventsSeen.load() | other->eventsSeen.load(), 0u);
  // EV_RING matches the other open's mask, so EV_DSR is recorded there along with it. The mask
  // decides whether an open is marked; the filtering of single events is left to the wait.
  RaiseCommEvents(port_, EV_RING | EV_DSR);
  EXPECT_EQ(other->eventsSeen.load(), EV_RING | EV_DSR) << "all raised events are marked on a matching open";
  EXPECT_EQ(open_->eventsSeen.load(), 0u);
}

// inputSize is passed as given and need not match the record: "NoInput" sends a null pointer with
// size 16, and "ShortInput" claims 7 of its 8 bytes.
struct NotifyCase {
  const char* name;
  std::vector<DWORD> record;  // empty: no input
  DWORD inputSize;
  bool preCloses;
};

class ProcessNotificationTest : public ControlTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(ProcessNotificationTest, OnlyAnExitingProcessPreClosesTheHandle) {
  const NotifyCase& c = GetParam();
  // A nonzero mask makes the pre-close visible, since pre-closing resets it to 0.
  SetWaitMask(open_, EV_RXCHAR);
  std::vector<DWORD> record = c.record;
  kernel::SetLastError(0);
  // The request succeeds in each case, even when the record is ignored; only the mask and the
  // abort flag tell the cases apart.
  EXPECT_TRUE(COM_IOControl(open_, IOCTL_PSL_NOTIFY, record.empty() ? nullptr : reinterpret_cast<BYTE*>(record.data()),
                            c.inputSize, nullptr, 0, nullptr));
  EXPECT_EQ(open_->eventMask == 0, c.preCloses);
  EXPECT_EQ(FlowFlagSet(port_, kAbortRead), c.preCloses);
}

// The record must state 16 as its own size and carry the exiting flag, but 8 bytes of input, just
// those two words, are enough.
INSTANTIATE_TEST_SUITE_P(
    Records, ProcessNotificationTest,
    ::testing::Values(NotifyCase{"Exiting", {16, DLL_PROCESS_EXITING, 0, 0}, 16, true},
                      NotifyCase{"OnlySizeAndFlags", {16, DLL_PROCESS_EXITING}, 8, true},
                      NotifyCase{"OtherFlags", {16, 1, 0, 0}, 16, false},
                      NotifyCase{"OtherSize", {12, DLL_PROCESS_EXITING, 0, 0}, 16, false},
                      NotifyCase{"NoInput", {}, 16, false},
                      NotifyCase{"ShortInput", {16, DLL_PROCESS_EXITING}, 7, false}),
    [](const ::testing::TestParamInfo<NotifyCase>& info) { return std::string(info.param.name); });

TEST_F(ControlTest, ProcessNotificationFromAFaultingBufferIsIgnored) {
  // A page without access rights makes any read fault. The pointer is not null and the size of 16
  // is sufficient, so the driver gets as far as reading the record and must survive the fault.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  EXPECT_TRUE(COM_IOControl(open_, IOCTL_PSL_NOTIFY, static_cast<BYTE*>(page), 16, nullptr, 0, nullptr));
  EXPECT_FALSE(FlowFlagSet(port_, kAbortRead));
  munmap(page, 4096);
}

TEST_F(ControlTest, ProcessNotificationIsAcceptedFromAStatusOnlyOpen) {
  OpenContext* statusOnly = Open(0);
  SetWaitMask(statusOnly, EV_CTS);
  DWORD record[4] = {16, DLL_PROCESS_EXITING, 0, 0};
  EXPECT_TRUE(COM_IOControl(statusOnly, IOCTL_PSL_NOTIFY, reinterpret_cast<BYTE*>(record), 16, nullptr, 0, nullptr));
  EXPECT_EQ(statusOnly->eventMask, 0u);
  // The abort flag belongs to the port, which open_ still uses for reading; setting it here would
  // disturb that other handle.
  EXPECT_FALSE(FlowFlagSet(port_, kAbortRead)) << "a status-only open has no read or write to end";
}

TEST_F(ControlTest, RequestBuffersThatFaultFailWith87) {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  BYTE* bad = static_cast<BYTE*>(page);
  DWORD returned = 0;
  kernel::SetLastError(0);
  // Here the fault comes when the driver writes its answer; in the IOCTL_SERIAL_SET_DCB call below
  // it comes when it reads the input.
  EXPECT_FALSE(COM_IOControl(open_, IOCTL_SERIAL_GET_DCB, nullptr, 0, bad, 28, &returned));
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_PARAMETER);
  kernel::SetLastError(0);
  EXPECT_FALSE(COM_IOControl(open_, IOCTL_SERIAL_SET_DCB, bad, 28, nullptr, 0, &returned));
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_PARAMETER);
  // The settings must be copied in completely before they are applied, so a faulting input never
  // reaches the hardware.
  EXPECT_EQ(hw().Count(HwOp::LineSettings), 0u);
  munmap(page, 4096);
}

}  // namespace
}  // namespace coretest
