// A write held and released many times by RTS / CTS flow control on a
// loopback plug, while another thread keeps asking for the modem status: the
// status reads take the chip's change bits, and with them the interrupts
// that announce CTS coming back, yet the write must always go on.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

class ModemStatusPoll : public E2eTest, public ::testing::WithParamInterface<Device> {};

TEST_P(ModemStatusPoll, PolledModemStatusNeverStallsAWriteHeldByCts) {
  ASSERT_NO_FATAL_FAILURE(Start({{1, GetParam(), Bus::Io, 1, Line::Loopback, Time::Unpaced, ""}}));
  HANDLE port = Open(1);
  LineSettings line;
  line.rtsCts = true;
  // RTS falls once 248 bytes wait in the 2048-byte ring and rises when the
  // reader has taken them down to 100: CTS, looped back from RTS, holds and
  // releases the writer every few pieces read.
  line.xoffLim = 1800;
  line.xonLim = 100;
  ASSERT_TRUE(SetLine(port, line));
  // The write's time limit is a bound only: a stalled write ends short.
  ASSERT_TRUE(SetTimeouts(port, 100, 0, 200, 0, 20000));

  const std::vector<BYTE> data = Pattern(24000 / kBulkDivisor, 11);
  std::atomic<bool> done{false};
  std::atomic<unsigned long> polls{0};
  std::thread poller([&] {
    while (!done.load()) {
      DWORD status = 0;
      if (GetCommModemStatus(port, &status)) polls.fetch_add(1);
      std::this_thread::yield();
    }
  });
  ::testing::AssertionResult wrote = ::testing::AssertionFailure();
  std::thread writer([&] { wrote = WriteAll(port, data); });

  std::vector<BYTE> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<BYTE> piece(64);
  while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
    DWORD n = 0;
    if (!ReadFile(port, piece.data(), static_cast<DWORD>(piece.size()), &n, nullptr)) break;
    got.insert(got.end(), piece.begin(), piece.begin() + n);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.join();
  done.store(true);
  poller.join();

  EXPECT_TRUE(wrote);
  EXPECT_TRUE(SameBytes(got, data));
  EXPECT_GT(polls.load(), 0u);
  EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(Devices, ModemStatusPoll, ::testing::Values(Device::Plain, Device::SharedIsr),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace e2e
