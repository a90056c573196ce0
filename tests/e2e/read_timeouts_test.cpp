// Every row of the read-timeout table, on a port whose loopback plug lets it
// feed itself: bytes already in the ring, bytes that come later, none at all.
// Only what the reads return is checked, never how long they took.
#include <chrono>
#include <string>
#include <thread>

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

class ReadTimeouts : public E2eTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadTimeouts, ReadAnswersAsTheTableSays) {
  const TimeoutCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start({{1, Device::Plain, Bus::Io, 1, Line::Loopback, Time::Unpaced, ""}}));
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
  std::thread writer;
  if (c.later != 0) {
    writer = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(WriteAll(port, std::vector<BYTE>(data.begin() + c.present, data.end())));
    });
  }
  // A read without a time limit that went wrong would never return: the
  // watchdog aborts it, and the count then shows the fault.
  std::atomic<bool> returned{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!returned) PurgeComm(port, PURGE_RXABORT);
  });
  BYTE buffer[10] = {};
  DWORD got = 99;
  EXPECT_TRUE(ReadFile(port, buffer, sizeof buffer, &got, nullptr));
  returned = true;
  watchdog.join();
  if (writer.joinable()) writer.join();
  EXPECT_EQ(got, c.returned);
  EXPECT_TRUE(SameBytes(std::vector<BYTE>(buffer, buffer + std::min<DWORD>(got, 10)),
                        std::vector<BYTE>(data.begin(), data.begin() + std::min<std::size_t>(got, data.size()))));
  EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadTimeouts, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
