// Every row of the read-timeout table, on a port whose loopback plug lets it
// feed itself: bytes already in the ring, bytes that come later, none at all.
// Only what the reads return is checked, never how long they took in real
// time. Each row runs unpaced and on virtual time at 115200.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>

#include "platform/kernel.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr DWORD kMax = 0xFFFFFFFFu;

struct TimeoutCase {
  const char* name;
  COMMTIMEOUTS timeouts;
  DWORD present;   // bytes in the ring before the read
  DWORD later;     // bytes written 50 ms into the read
  DWORD returned;  // what the read of 10 bytes answers
};

const TimeoutCase kCases[] = {
    {"NoLimitWaitsForAllBytes", {0, 0, 0, 0, 0}, 4, 6, 10},
    {"ImmediateEmpty", {kMax, 0, 0, 0, 0}, 0, 0, 0},
    {"ImmediateTakesWhatIsThere", {kMax, 0, 0, 0, 0}, 5, 0, 5},
    {"FirstBytesTakenAtOnce", {kMax, kMax, 200, 0, 0}, 5, 0, 5},
    {"FirstBytesWaitedFor", {kMax, kMax, 500, 0, 0}, 0, 3, 3},
    {"FirstBytesNeverCome", {kMax, kMax, 100, 0, 0}, 0, 0, 0},
    {"DefaultsNothingComes", {250, 10, 100, 0, 0}, 0, 0, 0},
    {"DefaultsIntervalEndsPartialRead", {250, 10, 100, 0, 0}, 4, 0, 4},
    {"IntervalOnlyAfterFirstByte", {50, 0, 0, 0, 0}, 0, 3, 3},
    {"TotalConstantPartial", {0, 0, 100, 0, 0}, 4, 0, 4},
    {"TotalMultiplierNothing", {0, 10, 0, 0, 0}, 0, 0, 0},
};

class ReadTimeouts : public E2eTest, public ::testing::WithParamInterface<std::tuple<TimeoutCase, Time>> {};

TEST_P(ReadTimeouts, ReadAnswersAsTheTableSays) {
  const TimeoutCase& c = std::get<0>(GetParam());
  ASSERT_NO_FATAL_FAILURE(Start({{1, Device::Plain, Bus::Io, 1, Line::Loopback, std::get<1>(GetParam()), ""}}));
  HANDLE port = Open(1);
  ASSERT_TRUE(SetLine(port, {}));
  COMMTIMEOUTS timeouts = c.timeouts;
  ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
  const std::vector<BYTE> data = Pattern(c.present + c.later, 3);
  if (c.present != 0) {
    ASSERT_TRUE(WriteAll(port, std::vector<BYTE>(data.begin(), data.begin() + c.present)));
    ASSERT_TRUE(Eventually([&] {
      COMSTAT status = {};
      return ClearCommError(port, nullptr, &status) && status.cbInQue == c.present;
    }));
  }
  MachineThread writer;
  if (c.later != 0) {
    writer = MachineThread([&] {
      Pause(50);
      EXPECT_TRUE(WriteAll(port, std::vector<BYTE>(data.begin() + c.present, data.end())));
    });
  }
  // A read without a time limit that went wrong would never return: the
  // watchdog aborts it, and the count then shows the fault.
  std::atomic<bool> returned{false};
  MachineThread watchdog([&] {
    if (!Eventually([&] { return returned.load(); }, 5000)) PurgeComm(port, PURGE_RXABORT);
  });
  BYTE buffer[10] = {};
  DWORD got = 99;
  EXPECT_TRUE(ReadFile(port, buffer, sizeof buffer, &got, nullptr));
  returned = true;
  watchdog.Join();
  writer.Join();
  EXPECT_EQ(got, c.returned);
  EXPECT_TRUE(SameBytes(std::vector<BYTE>(buffer, buffer + std::min<DWORD>(got, 10)),
                        std::vector<BYTE>(data.begin(), data.begin() + std::min<std::size_t>(got, data.size()))));
  EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadTimeouts,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Time::Unpaced, Time::Virtual)),
                         [](const ::testing::TestParamInfo<std::tuple<TimeoutCase, Time>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + Name(std::get<1>(info.param));
                         });

// A second of line time passes in no time at all on the virtual clock, and
// the read still answers by the rules: the total limit of 1000 ms ends it
// with what came in that second, no more, no less.
TEST_F(E2eTest, VirtualSecondOfReadTimeoutTakesNoRealSecond) {
  ASSERT_NO_FATAL_FAILURE(Start({{1, Device::Plain, Bus::Io, 1, Line::Loopback, Time::Virtual, ""}}));
  HANDLE port = Open(1);
  ASSERT_TRUE(SetLine(port, {}));
  ASSERT_TRUE(SetTimeouts(port, 0, 0, 1000));
  const std::vector<BYTE> data = Pattern(12, 5);
  // Four bytes at once, three 400 ms into the read, five more after its end.
  MachineThread writer([&] {
    EXPECT_TRUE(WriteAll(port, std::vector<BYTE>(data.begin(), data.begin() + 4)));
    Pause(400);
    EXPECT_TRUE(WriteAll(port, std::vector<BYTE>(data.begin() + 4, data.begin() + 7)));
    Pause(1000);
    EXPECT_TRUE(WriteAll(port, std::vector<BYTE>(data.begin() + 7, data.end())));
  });
  const auto realStart = std::chrono::steady_clock::now();
  const DWORD start = kernel::GetTickCount();
  BYTE buffer[10] = {};
  DWORD got = 99;
  EXPECT_TRUE(ReadFile(port, buffer, sizeof buffer, &got, nullptr));
  const DWORD virtualMs = kernel::GetTickCount() - start;
  const auto realUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - realStart).count();
  writer.Join();
  EXPECT_EQ(got, 7u);
  EXPECT_TRUE(SameBytes(std::vector<BYTE>(buffer, buffer + std::min<DWORD>(got, 10)),
                        std::vector<BYTE>(data.begin(), data.begin() + 7)));
  // Virtual time is exact, whatever the host's load.
  EXPECT_GE(virtualMs, 1000u);
  EXPECT_LE(virtualMs, 1001u);
  RecordProperty("virtual_ms", static_cast<int>(virtualMs));
  RecordProperty("real_us", static_cast<int>(realUs));
  std::printf("a read timeout of %u ms of virtual time took %lld us of real time\n", static_cast<unsigned>(virtualMs),
              static_cast<long long>(realUs));
  EXPECT_TRUE(CloseHandle(port));
}

}  // namespace
}  // namespace e2e
