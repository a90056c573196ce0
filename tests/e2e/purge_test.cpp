// PurgeComm: emptying the receive side, and ending a blocked read or write.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

class Purge : public E2eTest, public ::testing::WithParamInterface<Device> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start({{1, GetParam(), Bus::Io, 1, Line::Loopback, Time::Unpaced, ""}}));
    port = Open(1);
    ASSERT_TRUE(SetLine(port, {}));
  }
  void TearDown() override {
    EXPECT_TRUE(CloseHandle(port));
    E2eTest::TearDown();
  }

  DWORD Queued() {
    COMSTAT status = {};
    EXPECT_TRUE(ClearCommError(port, nullptr, &status));
    return status.cbInQue;
  }

  HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_P(Purge, ReceiveClearDropsWhatWaitsAndKeepsWhatComesAfter) {
  ASSERT_TRUE(WriteAll(port, Pattern(100, 1)));
  ASSERT_TRUE(Eventually([&] { return Queued() == 100; }));
  EXPECT_TRUE(PurgeComm(port, PURGE_RXCLEAR));
  EXPECT_EQ(Queued(), 0u);
  const std::vector<BYTE> after = Pattern(5, 2);
  ASSERT_TRUE(WriteAll(port, after));
  ASSERT_TRUE(SetTimeouts(port, 100, 0, 500));
  EXPECT_TRUE(SameBytes(ReadUpTo(port, 5, 2000), after));
}

TEST_P(Purge, ReceiveAbortEndsABlockedRead) {
  ASSERT_TRUE(SetTimeouts(port, 0, 0, 0));  // no time limit
  std::atomic<bool> returned{false};
  BOOL ok = FALSE;
  DWORD got = 99;
  std::thread reader([&] {
    BYTE buffer[16];
    ok = ReadFile(port, buffer, sizeof buffer, &got, nullptr);
    returned = true;
  });
  // A pulse finds only a reader already waiting: repeat it until the read ends.
  EXPECT_TRUE(Eventually([&] {
    PurgeComm(port, PURGE_RXABORT);
    return returned.load();
  }));
  if (!returned) PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR);
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, 0u);
}

TEST_P(Purge, TransmitAbortEndsAWriteHeldByFlowControl) {
  // CTS flow control with RTS, looped back to CTS, turned off: the write
  // cannot finish, and has no time limit.
  DCB dcb = {};
  ASSERT_TRUE(GetCommState(port, &dcb));
  dcb.fOutxCtsFlow = 1;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  ASSERT_TRUE(SetCommState(port, &dcb));
  ASSERT_TRUE(EscapeCommFunction(port, CLRRTS));
  const std::vector<BYTE> data = Pattern(4000, 3);
  std::atomic<bool> returned{false};
  BOOL ok = FALSE;
  DWORD written = 0;
  std::thread writer([&] {
    ok = WriteFile(port, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    returned = true;
  });
  // Held: bytes wait for CTS.
  ASSERT_TRUE(Eventually([&] {
    DWORD errors = 0;
    COMSTAT status = {};
    return ClearCommError(port, &errors, &status) && status.fCtsHold != 0 && status.cbOutQue != 0;
  }));
  EXPECT_FALSE(returned.load());
  EXPECT_TRUE(PurgeComm(port, PURGE_TXABORT | PURGE_TXCLEAR));
  EXPECT_TRUE(Eventually([&] { return returned.load(); }));
  if (!returned) EscapeCommFunction(port, SETRTS);  // let a broken abort finish
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_LT(written, data.size());
}

INSTANTIATE_TEST_SUITE_P(DeviceClasses, Purge, ::testing::Values(Device::Plain, Device::SharedIsr),
                         [](const ::testing::TestParamInfo<Device>& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace e2e
