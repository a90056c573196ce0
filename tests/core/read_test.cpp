// COM_Read: its refusals, every row of the read-timeout rules, aborts, the
// tick count's wrap, and a caller buffer that faults.
#include <sys/mman.h>

#include "tests/core/core_fixture.h"

namespace coretest {
namespace {

constexpr DWORD kForever = INFINITE - 1;  // a limit no test may reach

class ReadTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_NE(CreatePort(), nullptr);
    open_ = Open();
  }

  // Starts a read on its own thread and returns once it is past its start,
  // where it clears abortRead; what it does next may be its wait.
  std::unique_ptr<Background> StartRead(DWORD length) {
    buffer_.assign(length, 0);
    SetFlowFlags(port_, kAbortRead);
    auto reader = std::make_unique<Background>([this, length] {
      result_ = COM_Read(open_, buffer_.data(), length);
      error_ = kernel::GetLastError();
    });
    EXPECT_TRUE(Eventually([this] { return !FlowFlagSet(port_, kAbortRead); }));
    return reader;
  }

  OpenContext* open_ = nullptr;
  std::vector<BYTE> buffer_;
  std::atomic<DWORD> result_{0};
  std::atomic<DWORD> error_{0};
};

struct RefusalCase {
  const char* name;
  DWORD access;  // of the open used; 0xFFFFFFFF: a null handle
  bool nullBuffer;
  DWORD length;
  DWORD error;
};

class ReadRefusalTest : public ReadTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ReadRefusalTest, RefusedReadsAnswerMinusOneWithTheirError) {
  const RefusalCase& c = GetParam();
  OpenContext* open = nullptr;
  if (c.access != 0xFFFFFFFFu) {
    ASSERT_TRUE(COM_Close(open_));
    open = Open(c.access);
  }
  BYTE buffer[8];
  kernel::SetLastError(0);
  EXPECT_EQ(COM_Read(open, c.nullBuffer ? nullptr : buffer, c.length), kComRefused);
  EXPECT_EQ(kernel::GetLastError(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadRefusalTest,
                         ::testing::Values(RefusalCase{"NullHandle", 0xFFFFFFFFu, false, 8, ERROR_INVALID_HANDLE},
                                           RefusalCase{"StatusOnly", 0, false, 8, ERROR_INVALID_ACCESS},
                                           RefusalCase{"WriteOnly", GENERIC_WRITE, false, 8, ERROR_INVALID_ACCESS},
                                           RefusalCase{"NullBuffer", GENERIC_READ, true, 8, ERROR_INVALID_PARAMETER},
                                           RefusalCase{"ZeroBytes", GENERIC_READ, false, 0, ERROR_INVALID_PARAMETER}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(ReadTest, ReadOnAClosedPortIsRefused) {
  OpenContext stale{};
  stale.port = port_;
  stale.access = GENERIC_READ;
  ASSERT_TRUE(COM_Close(open_));
  BYTE buffer[4];
  kernel::SetLastError(0);
  EXPECT_EQ(COM_Read(&stale, buffer, 4), kComRefused);
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ReadTest, IntervalAllOnesReturnsAtOnceWithWhatTheRingHolds) {
  EXPECT_TRUE(ReadNow(open_, 10).empty());
  Receive(Pattern(5));
  EXPECT_EQ(ReadNow(open_, 10), Pattern(5));
}

TEST_F(ReadTest, IntervalAndMultiplierAllOnesReturnAtOnceWhenBytesAreThere) {
  SetTimeouts(open_, {INFINITE, INFINITE, kForever, 0, 0});
  Receive(Pattern(3));
  auto reader = StartRead(10);
  ASSERT_TRUE(reader->Finish());
  EXPECT_EQ(result_.load(), 3u);
}

TEST_F(ReadTest, IntervalAndMultiplierAllOnesWaitForTheFirstBytesOnly) {
  SetTimeouts(open_, {INFINITE, INFINITE, kForever, 0, 0});
  auto reader = StartRead(10);
  Receive(Pattern(4));
  ASSERT_TRUE(reader->Finish());
  EXPECT_EQ(result_.load(), 4u);
  EXPECT_TRUE(std::equal(buffer_.begin(), buffer_.begin() + 4, Pattern(4).begin()));
}

TEST_F(ReadTest, IntervalAndMultiplierAllOnesGiveUpAfterTheConstant) {
  SetTimeouts(open_, {INFINITE, INFINITE, 5, 0, 0});
  BYTE buffer[10];
  EXPECT_EQ(COM_Read(open_, buffer, 10), 0u);
}

TEST_F(ReadTest, NoTimeoutsWaitUntilEveryByteIsCopied) {
  SetTimeouts(open_, {0, 0, 0, 0, 0});
  auto reader = StartRead(6);
  Receive({1, 2});
  ASSERT_TRUE(Eventually([this] { return RxRingCount(port_) == 0; }));
  EXPECT_FALSE(reader->Done());
  Receive({3, 4, 5, 6, 7});
  ASSERT_TRUE(reader->Finish());
  EXPECT_EQ(result_.load(), 6u);
  EXPECT_EQ(buffer_, (std::vector<BYTE>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(RxRingCount(port_), 1u);
}

TEST_F(ReadTest, TotalLimitEndsAReadThatGetsNothing) {
  SetTimeouts(open_, {0, 1, 5, 0, 0});
  BYTE buffer[10];
  kernel::SetLastError(0);
  EXPECT_EQ(COM_Read(open_, buffer, 10), 0u);
  EXPECT_EQ(kernel::GetLastError(), 0u) << "a timeout is no failure";
}

TEST_F(ReadTest, IntervalExpiryAfterTheFirstBytesEndsTheRead) {
  SetTimeouts(open_, {5, 0, 0, 0, 0});  // no total limit
  Receive(Pattern(3));
  auto reader = StartRead(10);
  ASSERT_TRUE(reader->Finish());
  EXPECT_EQ(result_.load(), 3u);
}

// The shape of the defaults (250, 10, 100), scaled down: a total limit of
// 4 x 1 + 3 ms and, once a byte is copied, an interval cap of 2 + 8 x 1 ms.
TEST_F(ReadTest, DefaultShapedTimeoutsEndOnTheTotalOrTheInterval) {
  SetTimeouts(open_, {2, 1, 3, 0, 0});
  BYTE buffer[4];
  EXPECT_EQ(COM_Read(open_, buffer, 4), 0u);
  Receive({5});
  EXPECT_EQ(COM_Read(open_, buffer, 4), 1u);
  EXPECT_EQ(buffer[0], 5);
}

TEST_F(ReadTest, RxAbortReturnsTheBytesCopiedSoFar) {
  SetTimeouts(open_, {0, 0, 0, 0, 0});
  auto reader = StartRead(6);
  Receive({9, 8});
  ASSERT_TRUE(Eventually([this] { return RxRingCount(port_) == 0; }));
  // A pulse reaches only a reader that waits at that moment: repeat it.
  ASSERT_TRUE(Eventually([&] {
    Purge(open_, PURGE_RXABORT);
    return reader->Done();
  }));
  reader->Finish();
  EXPECT_EQ(result_.load(), 2u);
  EXPECT_EQ(error_.load(), 0u);
}

TEST_F(ReadTest, PortClosedUnderTheReaderGivesTheBytesAndError6) {
  SetTimeouts(open_, {0, 0, 0, 0, 0});
  auto reader = StartRead(6);
  Receive({7});
  ASSERT_TRUE(Eventually([this] { return RxRingCount(port_) == 0; }));
  kernel::EnterLock(&port_->openLock);
  port_->openCount.store(0);
  kernel::SetEvent(port_->readEvent);
  kernel::LeaveLock(&port_->openLock);
  ASSERT_TRUE(reader->Finish());
  port_->openCount.store(1);
  EXPECT_EQ(result_.load(), 1u);
  EXPECT_EQ(error_.load(), ERROR_INVALID_HANDLE);
}

// The first wait starts just before the tick count wraps and ends after it;
// a wrong difference would end the read before the second delivery.
TEST_F(ReadTest, WaitsAcrossTheTickWrapKeepTheirLimit) {
  SetTimeouts(open_, {0, 0, kForever, 0, 0});
  host::SetTickCountStart(0xFFFFFFFFu - 3);
  auto reader = StartRead(4);
  // The first wait has begun, and the tick count wraps while it lasts.
  ASSERT_TRUE(reader->DoneOrBlocked());
  ASSERT_TRUE(Eventually([] { return kernel::GetTickCount() < 0x80000000u; }));
  Receive({1, 2});
  ASSERT_TRUE(Eventually([this] { return RxRingCount(port_) == 0; }));
  EXPECT_LT(kernel::GetTickCount(), 0x80000000u) << "the tick count has wrapped";
  Receive({3, 4});
  ASSERT_TRUE(reader->Finish());
  EXPECT_EQ(result_.load(), 4u);
}

TEST_F(ReadTest, ReadIntoAFaultingBufferLosesTheBytesButNotTheProcess) {
  const long pageSize = 4096;
  void* page = mmap(nullptr, pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  Receive(Pattern(5));
  SetTimeouts(open_, kReturnAtOnce);
  EXPECT_EQ(COM_Read(open_, page, 5), 5u);
  EXPECT_EQ(RxRingCount(port_), 0u) << "the bytes count as delivered";
  munmap(page, pageSize);
  Receive(Pattern(2));
  EXPECT_EQ(ReadNow(open_, 8), Pattern(2));
}

}  // namespace
}  // namespace coretest
