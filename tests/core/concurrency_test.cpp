// Threads meeting in the core: pre-close and a new mask releasing blocked
// calls, closes racing event raises, and the ring under a live producer.
#include "tests/core/core_fixture.h"

namespace coretest {
namespace {

class ConcurrencyTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_NE(CreatePort(), nullptr);
    open_ = Open();
  }

  // A wait on the open's mask on its own thread; returns once the waiter has
  // taken the events seen so far, i.e. is at or in its wait.
  std::unique_ptr<Background> StartMaskWait(OpenContext* open) {
    open->eventsSeen.fetch_or(EV_BREAK);  // outside the mask: taken and dropped
    auto waiter = std::make_unique<Background>([this, open] {
      waitResult_ = Ioctl(open, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &waitMask_, 4);
    });
    EXPECT_TRUE(Eventually([open] { return open->eventsSeen.load() == 0; }));
    return waiter;
  }

  OpenContext* open_ = nullptr;
  std::atomic<BOOL> waitResult_{-1};
  DWORD waitMask_ = 0xFFFFFFFFu;
};

TEST_F(ConcurrencyTest, PreCloseReleasesABlockedReadWriteAndMaskWaitAtOnce) {
  SetTimeouts(open_, {0, 0, 0, 0, 0});
  SetWaitMask(open_, EV_RING);
  hw().SetTransmitRoom(0);
  SetFlowFlags(port_, kAbortRead | kAbortWrite);

  std::vector<BYTE> readBuffer(8);
  std::atomic<DWORD> readResult{0};
  Background reader([&] { readResult = COM_Read(open_, readBuffer.data(), 8); });
  const std::vector<BYTE> bytes = Pattern(8);
  std::atomic<DWORD> writeResult{0};
  Background writer([&] { writeResult = COM_Write(open_, bytes.data(), 8); });
  auto waiter = StartMaskWait(open_);
  ASSERT_TRUE(Eventually([this] {
    return !FlowFlagSet(port_, kAbortRead) && !FlowFlagSet(port_, kAbortWrite) && port_->txBytesPending.load() != 0;
  }));

  EXPECT_TRUE(COM_PreClose(open_));
  EXPECT_TRUE(reader.Finish());
  EXPECT_TRUE(writer.Finish());
  EXPECT_TRUE(waiter->Finish());
  EXPECT_EQ(readResult.load(), 0u);
  EXPECT_EQ(writeResult.load(), 0u);
  EXPECT_EQ(waitResult_.load(), TRUE);
  EXPECT_EQ(waitMask_, 0u);
}

TEST_F(ConcurrencyTest, NewMaskEndsAPendingWaitWithAnEmptyResult) {
  SetWaitMask(open_, EV_RING);
  auto waiter = StartMaskWait(open_);
  SetWaitMask(open_, EV_CTS);
  ASSERT_TRUE(waiter->Finish());
  EXPECT_EQ(waitResult_.load(), TRUE);
  EXPECT_EQ(waitMask_, 0u);
}

TEST_F(ConcurrencyTest, EventOfTheMaskWakesAWaiter) {
  OpenContext* statusOnly = Open(0);
  SetWaitMask(statusOnly, EV_CTS | EV_DSR);
  auto waiter = StartMaskWait(statusOnly);
  hw().SetModemEventRaises(EV_DSR | EV_RING);
  hw().Interrupt(IrqModem);
  ASSERT_TRUE(waiter->Finish());
  EXPECT_EQ(waitResult_.load(), TRUE);
  EXPECT_EQ(waitMask_, EV_DSR);
}

TEST_F(ConcurrencyTest, ExitingProcessReleasesAWaitOnItsHandle) {
  SetWaitMask(open_, EV_RING);
  auto waiter = StartMaskWait(open_);
  DWORD record[4] = {16, DLL_PROCESS_EXITING, 0, 0};
  EXPECT_TRUE(Ioctl(open_, IOCTL_PSL_NOTIFY, record, sizeof(record)));
  ASSERT_TRUE(waiter->Finish());
  EXPECT_EQ(waitResult_.load(), TRUE);
  EXPECT_EQ(waitMask_, 0u);
}

// Handles open, wait for events and close while the interrupt thread raises
// events on every open: the walk must never meet a freed record.
TEST_F(ConcurrencyTest, ClosesRaceEventRaisesSafely) {
  hw().SetModemEventRaises(EV_CTS);
  std::atomic<bool> stop{false};
  Background raiser([&] {
    while (!stop.load()) hw().Interrupt(IrqModem);
  });
  Background writer([&] {
    const std::vector<BYTE> bytes = Pattern(4);
    while (!stop.load()) COM_Write(open_, bytes.data(), 4);  // raises EV_TXEMPTY
  });
  for (int round = 0; round < 1000; ++round) {
    OpenContext* open = COM_Open(port_, 0, 0);
    ASSERT_NE(open, nullptr);
    SetWaitMask(open, EV_CTS | EV_TXEMPTY);
    OpenContext* deviceOnly = COM_Open(port_, DEVICE_ONLY_ACCESS, 0);
    ASSERT_NE(deviceOnly, nullptr);
    COM_PreClose(open);
    ASSERT_TRUE(COM_Close(open));
    ASSERT_TRUE(COM_Close(deviceOnly));
  }
  stop.store(true);
  EXPECT_TRUE(raiser.Finish());
  EXPECT_TRUE(writer.Finish());
}

// The interrupt thread stores while a reader drains: every byte arrives once
// and in order across many wraps of the ring.
TEST_F(ConcurrencyTest, RingDeliversEveryByteInOrderUnderALiveProducer) {
  constexpr size_t kTotal = 40000;
  SetTimeouts(open_, {0, 0, 0, 0, 0});
  std::vector<BYTE> received(kTotal);
  std::atomic<DWORD> got{0};
  Background reader([&] {
    size_t done = 0;
    while (done < kTotal) {
      const DWORD want = static_cast<DWORD>(std::min<size_t>(kTotal - done, 700));
      const DWORD n = COM_Read(open_, received.data() + done, want);
      if (n == kComRefused || n == 0) break;
      done += n;
    }
    got = static_cast<DWORD>(done);
  });
  size_t sent = 0;
  size_t chunk = 1;
  while (sent < kTotal) {
    if (RxRingCount(port_) > 1500) {
      std::this_thread::yield();
      continue;
    }
    const size_t n = std::min(kTotal - sent, chunk);
    std::vector<BYTE> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<BYTE>((sent + i) * 7 + ((sent + i) >> 8));
    Receive(bytes);
    if (hw().ReceivedBacklog() != 0) hw().Interrupt(IrqRx);  // the rest after a wrap
    sent += n;
    chunk = chunk % 97 + 13;
  }
  ASSERT_TRUE(reader.Finish());
  ASSERT_EQ(got.load(), kTotal);
  for (size_t i = 0; i < kTotal; ++i) {
    ASSERT_EQ(received[i], static_cast<BYTE>(i * 7 + (i >> 8))) << "byte " << i;
  }
  EXPECT_EQ(Status(open_).Errors & CE_RXOVER, 0u);
}

}  // namespace
}  // namespace coretest
