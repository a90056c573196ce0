// COM_Write: refusals, completion in the chunks the hardware takes, timeout,
// abort, EV_TXEMPTY, RTS toggle, holds by XOFF, and a faulting caller buffer.
#include <sys/mman.h>

#include "tests/core/core_fixture.h"

namespace coretest {
namespace {

using fake::HwOp;

// The tests here run COM_Write against fake hardware whose transmit room they hand out, so a write
// can be stopped half way, looked at, and then continued, aborted or abandoned. A test that needs
// a blocked writer starts one on a second thread, acts on the port from its own thread, and calls
// Finish before it checks the write's result and error. EV_TXEMPTY is armed during set-up, as many
// tests take that event as the sign that a write has ended.
class WriteTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_NE(CreatePort(), nullptr);
    open_ = Open();
    SetWaitMask(open_, EV_TXEMPTY);
  }

  // Starts a write on its own thread; returns once the write is in progress.
  std::unique_ptr<Background> StartWrite(const std::vector<BYTE>& bytes) {
    // Callers pass temporaries such as Pattern(40), which die when this call returns, so the bytes
    // are kept in the fixture for as long as the writer thread reads them.
    data_ = bytes;
    auto writer = std::make_unique<Background>([this] {
      result_ = COM_Write(open_, data_.data(), static_cast<DWORD>(data_.size()));
      // The last error belongs to the calling thread, so it is fetched on the writer's own. It is
      // stored after result_, so error_ can be relied on only once Finish has returned true.
      error_ = kernel::GetLastError();
    });
    // The second condition covers a write that ends at once: its pending count may be back at 0
    // before the first poll.
    EXPECT_TRUE(Eventually([this] { return port_->txBytesPending.load() != 0 || result_.load() != kNone; }));
    return writer;
  }

  // A failed ASSERT in here leaves only this helper, not the test that called it.
  void EnableSoftwareFlow() {
    DCB dcb = GetDcb(open_);
    dcb.fOutX = 1;
    ASSERT_TRUE(SetDcb(open_, dcb));
  }

  // The exchange clears every event seen so far, so a second call reports only what was raised
  // after the first.
  bool TxEmptyRaised() { return (open_->eventsSeen.exchange(0) & EV_TXEMPTY) != 0; }

  // Means "COM_Write has not returned yet"; it is far above any byte count used in these tests.
  static constexpr DWORD kNone = 0xDEADBEEFu;
  OpenContext* open_ = nullptr;
  std::vector<BYTE> data_;
  std::atomic<DWORD> result_{kNone};
  std::atomic<DWORD> error_{0};
};

struct RefusalCase {
  const char* name;
  DWORD access;  // 0xFFFFFFFF: a null handle
  bool nullBuffer;
  DWORD length;
  DWORD error;
};

// WriteTest already brings the gtest Test base, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class WriteRefusalTest : public WriteTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(WriteRefusalTest, RefusedWritesAnswerMinusOneWithTheirError) {
  const RefusalCase& c = GetParam();
  OpenContext* open = nullptr;
  // A case with a handle reopens the port with its own access rights. The null-handle case leaves
  // the fixture's handle open and passes nullptr.
  if (c.access != 0xFFFFFFFFu) {
    ASSERT_TRUE(COM_Close(open_));
    open = Open(c.access);
  }
  const BYTE bytes[4] = {1, 2, 3, 4};
  // Cleared first, so that an error left by an earlier call cannot satisfy the check below.
  kernel::SetLastError(0);
  EXPECT_EQ(COM_Write(open, c.nullBuffer ? nullptr : bytes, c.length), kComRefused);
  EXPECT_EQ(kernel::GetLastError(), c.error);
  EXPECT_EQ(hw().Count(HwOp::Transmit), 0u);
}

// Each case breaks one condition and keeps the others valid. ZeroBytes, for example, has write
// access and a real buffer, so only its length of 0 can cause the error.
INSTANTIATE_TEST_SUITE_P(Cases, WriteRefusalTest,
                         ::testing::Values(RefusalCase{"NullHandle", 0xFFFFFFFFu, false, 4, ERROR_INVALID_HANDLE},
                                           RefusalCase{"StatusOnly", 0, false, 4, ERROR_INVALID_ACCESS},
                                           RefusalCase{"ReadOnly", GENERIC_READ, false, 4, ERROR_INVALID_ACCESS},
                                           RefusalCase{"NullBuffer", GENERIC_WRITE, true, 4, ERROR_INVALID_PARAMETER},
                                           RefusalCase{"ZeroBytes", GENERIC_WRITE, false, 0, ERROR_INVALID_PARAMETER}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(WriteTest, RefusedCallerBufferAccessAnswersMinusOneWithoutError) {
  host::FailNthCreation(host::ResourceKind::CallerBuffer, 1);
  const BYTE bytes[2] = {1, 2};
  kernel::SetLastError(0);
  EXPECT_EQ(COM_Write(open_, bytes, 2), kComRefused);
  // The 0 set above must survive: this refusal is told by the return value alone.
  EXPECT_EQ(kernel::GetLastError(), 0u);
  EXPECT_FALSE(TxEmptyRaised());
}

TEST_F(WriteTest, WriteCompletesOnceTheHardwareTookEveryByte) {
  const std::vector<BYTE> bytes = Pattern(300);
  kernel::SetLastError(0);
  EXPECT_EQ(COM_Write(open_, bytes.data(), 300), 300u);
  EXPECT_EQ(kernel::GetLastError(), 0u);
  EXPECT_EQ(hw().Transmitted(), bytes);
  EXPECT_TRUE(TxEmptyRaised());
  const auto transmits = hw().CallsOf(HwOp::Transmit);
  ASSERT_FALSE(transmits.empty());
  EXPECT_TRUE(transmits.back().nullBuffer) << "the hardware is told that nothing is left";
  EXPECT_EQ(transmits.back().arg, 0u);
  // Under txLock: a transmit service still queued may end the write once
  // more on the interrupt thread.
  kernel::EnterLock(&port_->txLock);
  const BYTE* const left = port_->txBuffer;
  kernel::LeaveLock(&port_->txLock);
  // No pointer into the caller's buffer may stay behind, since the caller is free to release it
  // once COM_Write returns.
  EXPECT_EQ(left, nullptr);
}

TEST_F(WriteTest, WriteProceedsInTheChunksTheHardwareAccepts) {
  // With no room the first offer takes nothing, so the writer blocks with all 40 bytes
  // outstanding.
  hw().SetTransmitRoom(0);
  auto writer = StartWrite(Pattern(40));
  EXPECT_EQ(Status(open_).ComStat.cbOutQue, 40u);
  // The three grants of 7, 16 and 17 add up to the 40 bytes. The final grant of 0 adds no room and
  // serves only as the transmit request that finds nothing left and ends the write.
  hw().GrantTransmitRoom(7);
  hw().GrantTransmitRoom(16);
  EXPECT_EQ(Status(open_).ComStat.cbOutQue, 40u) << "the whole write counts until it ends";
  hw().GrantTransmitRoom(17);
  EXPECT_FALSE(writer->Done()) << "the write ends with the next transmit request";
  hw().GrantTransmitRoom(0);
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(result_.load(), 40u);
  EXPECT_EQ(hw().Transmitted(), Pattern(40));
  EXPECT_EQ(Status(open_).ComStat.cbOutQue, 0u);
  EXPECT_TRUE(TxEmptyRaised());
}

TEST_F(WriteTest, TimeoutReturnsTheBytesAcceptedSoFar) {
  // The last two values are the write multiplier and constant, so 10 bytes may take 1 * 10 + 5 =
  // 15 ms.
  SetTimeouts(open_, {0, 0, 0, 1, 5});
  hw().SetTransmitRoom(3);
  const std::vector<BYTE> bytes = Pattern(10);
  kernel::SetLastError(0);
  EXPECT_EQ(COM_Write(open_, bytes.data(), 10), 3u);
  EXPECT_EQ(kernel::GetLastError(), 0u);
  EXPECT_TRUE(TxEmptyRaised());
  hw().GrantTransmitRoom(10);
  EXPECT_EQ(hw().Transmitted(), Pattern(3)) << "an ended write is not continued";
}

TEST_F(WriteTest, TxAbortReleasesTheWriter) {
  hw().SetTransmitRoom(2);
  auto writer = StartWrite(Pattern(10));
  Purge(open_, PURGE_TXABORT);
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(result_.load(), 2u);
  EXPECT_EQ(error_.load(), 0u);
  EXPECT_TRUE(TxEmptyRaised());
}

// The transmitter asking for more while the purge runs (here: as the
// hardware drops its data), or after it returned but before the writer woke,
// gets nothing more of the aborted write; the write reports the bytes taken
// before the abort.
struct AbortCase {
  const char* name;
  DWORD flags;
};
// gtest prints the parameter through this; without it a failure would show the raw bytes of the
// struct.
void PrintTo(const AbortCase& c, std::ostream* out) { *out << c.name; }

class WriteAbortTest : public WriteTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(WriteAbortTest, NothingOfAnAbortedWriteGoesOutAfterThePurge) {
  const DWORD flags = GetParam().flags;
  hw().SetTransmitRoom(2);
  auto writer = StartWrite(Pattern(10));
  // The first offer must be over before the purge starts, or the expected count of 2 would depend
  // on timing.
  ASSERT_TRUE(Eventually([this] { return hw().Transmitted().size() == 2; }));
  // Asynchronously: a transmit step waits for the purge to end.
  hw().OnNextCall(HwOp::Discard, flags, [this] {
    // Room for 8 is just what the remaining 8 of the 10 bytes need, so a write that wrongly went
    // on would show up in Transmitted.
    hw().SetTransmitRoom(8);
    hw().InterruptAsync(IrqTx);
  });
  Purge(open_, flags);
  hw().GrantTransmitRoom(8);
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(result_.load(), 2u);
  EXPECT_EQ(hw().Transmitted(), Pattern(2));
  EXPECT_TRUE(TxEmptyRaised());
}

INSTANTIATE_TEST_SUITE_P(Flags, WriteAbortTest,
                         ::testing::Values(AbortCase{"Abort", PURGE_TXABORT},
                                           AbortCase{"AbortAndClear", PURGE_TXABORT | PURGE_TXCLEAR}),
                         [](const auto& info) { return std::string(info.param.name); });

// A write that starts while an abort runs (the one before it has just
// ended) is not part of it: the hardware drops none of its bytes, no early
// completion ends it, and it reports what really went out.
TEST_F(WriteTest, AWriteStartingWhileAnAbortRunsIsNotAborted) {
  // A bound within Finish's, so that a failing case ends its writer.
  SetTimeouts(open_, {0, 0, 0, 0, 8000});
  // The 4 here and the 6 granted after the purge make exactly the 10 bytes of the write.
  hw().SetTransmitRoom(4);
  const DWORD flags = PURGE_TXABORT | PURGE_TXCLEAR;
  data_ = Pattern(10);
  std::unique_ptr<Background> writer;
  std::vector<BYTE> beforeTheDrop;
  bool settled = false;
  hw().OnNextCall(HwOp::Discard, flags, [&] {
    // Started by hand, because StartWrite expects the write to be under way, which one that begins
    // inside a purge need not be.
    writer = std::make_unique<Background>([this] {
      result_ = COM_Write(open_, data_.data(), static_cast<DWORD>(data_.size()));
      error_ = kernel::GetLastError();
    });
    // Waits until the writer has finished or can get no further, so the snapshot on the next line
    // is not taken too early.
    settled = writer->DoneOrBlocked();
    beforeTheDrop = hw().Transmitted();
  });
  Purge(open_, flags);
  // Also guards the use of writer below, which stays null if the discard callback never ran.
  ASSERT_TRUE(settled);
  EXPECT_TRUE(beforeTheDrop.empty()) << "the bytes the purge dropped held " << beforeTheDrop.size()
                                     << " of the new write";
  hw().GrantTransmitRoom(6);
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(result_.load(), 10u);
  EXPECT_EQ(error_.load(), 0u);
  EXPECT_EQ(hw().Transmitted(), Pattern(10));
}

TEST_F(WriteTest, TxClearLeavesTheWriteGoing) {
  hw().SetTransmitRoom(2);
  auto writer = StartWrite(Pattern(6));
  Purge(open_, PURGE_TXCLEAR);
  EXPECT_EQ(hw().CallsOf(HwOp::Discard).back().arg, PURGE_TXCLEAR);
  // 2 bytes went out at the start and 4 follow now; the grant of 0 then lets the write end with
  // all 6.
  hw().GrantTransmitRoom(4);
  hw().GrantTransmitRoom(0);
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(result_.load(), 6u);
}

TEST_F(WriteTest, PortClosedUnderTheWriterGivesError6) {
  hw().SetTransmitRoom(1);
  auto writer = StartWrite(Pattern(4));
  // The writer's own first offer is over (the room it found taken).
  ASSERT_TRUE(Eventually([this] { return hw().Count(HwOp::Transmit) != 0; }));
  // Setting the count to 0 makes the port look closed while the writer is still inside COM_Write,
  // without going through COM_Close.
  kernel::EnterLock(&port_->openLock);
  port_->openCount.store(0);
  kernel::LeaveLock(&port_->openLock);
  hw().GrantTransmitRoom(8);  // the transmit step abandons the write
  ASSERT_TRUE(writer->Finish());
  port_->openCount.store(1);
  // The byte taken before the close is still reported, together with the error.
  EXPECT_EQ(result_.load(), 1u);
  EXPECT_EQ(error_.load(), ERROR_INVALID_HANDLE);
}

TEST_F(WriteTest, RtsToggleRaisesRtsForEveryOfferAndDropsItOnceAtTheEnd) {
  DCB dcb = GetDcb(open_);
  dcb.fRtsControl = RTS_CONTROL_TOGGLE;
  ASSERT_TRUE(SetDcb(open_, dcb));
  // Drops the calls made while opening and configuring the port, so the list compared below starts
  // with the write.
  hw().ClearCalls();
  hw().SetTransmitRoom(0);
  auto writer = StartWrite(Pattern(5));
  hw().GrantTransmitRoom(3);
  hw().GrantTransmitRoom(2);
  hw().GrantTransmitRoom(0);
  ASSERT_TRUE(writer->Finish());
  const auto ops = hw().Ops({HwOp::RtsOn, HwOp::RtsOff, HwOp::Transmit});
  // The offers that take 0, 3 and 2 bytes each raise RTS first. The fourth transmit call has
  // nothing left to offer, so it raises nothing, and RTS drops after it.
  const std::vector<HwOp> expected = {HwOp::RtsOn, HwOp::Transmit, HwOp::RtsOn, HwOp::Transmit, HwOp::RtsOn,
                                      HwOp::Transmit, HwOp::Transmit, HwOp::RtsOff};
  EXPECT_EQ(ops, expected);
}

TEST_F(WriteTest, ReceivedXoffHoldsTheWriteAndXonResumesIt) {
  EnableSoftwareFlow();
  Receive({0x13});
  auto writer = StartWrite(Pattern(5));
  // XON must come after the held offer; sent earlier, it would let the write start without ever
  // being held.
  ASSERT_TRUE(Eventually([this] { return hw().Count(HwOp::Transmit) != 0; }));
  EXPECT_EQ(hw().CallsOf(HwOp::Transmit).at(0).arg, 0u) << "a held write offers nothing";
  EXPECT_TRUE(Status(open_).ComStat.fXoffHold);
  Receive({0x11});
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(result_.load(), 5u);
  EXPECT_EQ(hw().Transmitted(), Pattern(5));
}

// Releasing a hold that nobody else would lift restarts the write: the
// hardware was offered nothing and no longer asks for transmit service.
TEST_F(WriteTest, SetXonRequestResumesAHeldWrite) {
  EnableSoftwareFlow();
  ASSERT_TRUE(Ioctl(open_, IOCTL_SERIAL_SET_XOFF));
  auto writer = StartWrite(Pattern(5));
  ASSERT_TRUE(Eventually([this] { return hw().Count(HwOp::Transmit) != 0; }));
  ASSERT_TRUE(Ioctl(open_, IOCTL_SERIAL_SET_XON));
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(result_.load(), 5u);
}

TEST_F(WriteTest, SentXonResumesAWriteHeldByOurOwnXoff) {
  DCB dcb = GetDcb(open_);
  dcb.fInX = 1;
  ASSERT_TRUE(SetDcb(open_, dcb));
  // With fInX set, 1900 unread bytes are enough for the port to send XOFF and hold its own
  // transmitter, which the next line confirms.
  Receive(std::vector<BYTE>(1900, 'a'));
  ASSERT_TRUE(FlowFlagSet(port_, kTxHeldByXoff));
  auto writer = StartWrite(Pattern(5));
  ASSERT_TRUE(Eventually([this] { return hw().Count(HwOp::Transmit) != 0; }));
  ReadNow(open_, 2048);  // drains to XonLim: XON is sent
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(result_.load(), 5u);
}

TEST_F(WriteTest, TurningXonXoffOffReleasesAHeldWrite) {
  EnableSoftwareFlow();
  Receive({0x13});
  auto writer = StartWrite(Pattern(5));
  ASSERT_TRUE(Eventually([this] { return hw().Count(HwOp::Transmit) != 0; }));
  DCB dcb = GetDcb(open_);
  // No XON arrives in this test, so the change of settings itself has to lift the hold and restart
  // the write.
  dcb.fOutX = 0;
  ASSERT_TRUE(SetDcb(open_, dcb));
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(result_.load(), 5u);
  EXPECT_FALSE(FlowFlagSet(port_, kTxHeldByXoff));
}

TEST_F(WriteTest, WriteFromAFaultingBufferSendsNothingAndReturns) {
  const long pageSize = 4096;
  // The page has a valid, non-null address but cannot be read, so the call passes the argument
  // checks and faults only when the bytes are fetched. That is why it answers 0 and not
  // kComRefused.
  void* page = mmap(nullptr, pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  EXPECT_EQ(COM_Write(open_, page, 5), 0u);
  EXPECT_TRUE(hw().Transmitted().empty());
  EXPECT_TRUE(TxEmptyRaised());
  munmap(page, pageSize);
  const std::vector<BYTE> bytes = Pattern(3);
  EXPECT_EQ(COM_Write(open_, bytes.data(), 3), 3u) << "the port goes on working";
}

}  // namespace
}  // namespace coretest
