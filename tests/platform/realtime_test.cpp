// Scheduling classes: the platform's priorities reach the host's real-time
// class in their order, interrupt work runs above them, and a process that
// may not (or chooses not to, COMPORT_NO_REALTIME=1) keeps everything in the
// normal class and says so once. The same tests run in both binaries; what
// they expect follows from whether real time ended up enabled.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "machine/fibers.h"
#include "machine/machine.h"
#include "machine/machine_log.h"
#include "machine/realtime.h"
#include "platform/host/host_machine.h"

namespace {

using kernel_test::kHangBoundMs;
using kernel_test::StartThread;
using machine::realtime::FifoPriorityFor;
using machine::realtime::kApplicationBand;
using machine::realtime::kInterruptWorkPriority;

// Host scheduling classes are the threads mode's: in the fiber mode every
// platform thread is a fiber of the one machine thread.
const bool threadsMode = (machine::SetSchedulerMode(machine::SchedulerMode::kThreads), true);

std::mutex logMutex;
std::vector<std::string> logLines;
// Installed before any test runs, so that the one decision line is caught.
const bool kSinkInstalled = [] {
  machine::SetLogSink([](const std::string& line) {
    std::lock_guard<std::mutex> hold(logMutex);
    logLines.push_back(line);
  });
  return true;
}();

std::vector<std::string> LogLines() {
  std::lock_guard<std::mutex> hold(logMutex);
  return logLines;
}

bool ChosenOff() {
  const char* value = std::getenv("COMPORT_NO_REALTIME");
  return value != nullptr && std::string(value) == "1";
}

struct Class {
  int policy = -1;
  int priority = -1;
};

Class OwnClass() {
  Class own;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &own.policy, &param);
  own.priority = param.sched_priority;
  return own;
}

void ExpectClassFor(const Class& seen, int platformPriority) {
  const int fifo = FifoPriorityFor(platformPriority);
  if (machine::realtime::RealtimeEnabled() && fifo > 0) {
    EXPECT_EQ(seen.policy, SCHED_FIFO) << platformPriority;
    EXPECT_EQ(seen.priority, fifo) << platformPriority;
  } else {
    EXPECT_EQ(seen.policy, SCHED_OTHER) << platformPriority;
  }
}

TEST(PriorityMapping, KeepsThePlatformOrderBelowInterruptWorkAndLeavesTheApplicationBandNormal) {
  int previous = kInterruptWorkPriority;
  for (int priority = 0; priority < kApplicationBand; ++priority) {
    const int fifo = FifoPriorityFor(priority);
    EXPECT_GE(fifo, 1) << priority;
    EXPECT_LT(fifo, kInterruptWorkPriority) << priority;
    EXPECT_LE(fifo, previous) << "a more urgent priority mapped below a less urgent one: " << priority;
    previous = fifo;
  }
  for (int priority = kApplicationBand; priority <= 255; ++priority) EXPECT_EQ(FifoPriorityFor(priority), 0);
  // The driver's default interrupt priority sits well apart from both ends.
  EXPECT_GT(FifoPriorityFor(0), FifoPriorityFor(159));
  EXPECT_GT(FifoPriorityFor(159), FifoPriorityFor(247));
}

class PlatformThreadClass : public ::testing::TestWithParam<int> {};

TEST_P(PlatformThreadClass, ASuspendedThreadStartsInTheClassOfItsPriority) {
  std::atomic<bool> done{false};
  Class seen;
  HANDLE thread = StartThread(
      [&] {
        seen = OwnClass();
        done = true;
        return DWORD{0};
      },
      CREATE_SUSPENDED);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(kernel::SetThreadPriority(thread, GetParam()));
  kernel::ResumeThread(thread);
  ASSERT_EQ(kernel::WaitForObject(thread, kHangBoundMs), WAIT_OBJECT_0);
  ASSERT_TRUE(done);
  ExpectClassFor(seen, GetParam());
  kernel::CloseHandle(thread);
}

INSTANTIATE_TEST_SUITE_P(Priorities, PlatformThreadClass, ::testing::Values(0, 100, 159, 247, 248, 251, 255));

TEST(PlatformThreadClassChange, FollowsAPriorityChangeWhileTheThreadRuns) {
  HANDLE go = kernel::CreateEvent(FALSE, FALSE);
  HANDLE seenFirst = kernel::CreateEvent(FALSE, FALSE);
  Class first;
  Class second;
  HANDLE thread = StartThread([&] {
    kernel::WaitForObject(go, kHangBoundMs);
    first = OwnClass();
    kernel::SetEvent(seenFirst);
    kernel::WaitForObject(go, kHangBoundMs);
    second = OwnClass();
    return DWORD{0};
  });
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(kernel::SetThreadPriority(thread, 159));
  kernel::SetEvent(go);
  ASSERT_EQ(kernel::WaitForObject(seenFirst, kHangBoundMs), WAIT_OBJECT_0);
  ASSERT_TRUE(kernel::SetThreadPriority(thread, 251));
  kernel::SetEvent(go);
  ASSERT_EQ(kernel::WaitForObject(thread, kHangBoundMs), WAIT_OBJECT_0);
  ExpectClassFor(first, 159);
  ExpectClassFor(second, 251);
  for (HANDLE handle : {go, seenFirst, thread}) kernel::CloseHandle(handle);
}

TEST(InterruptWorkClass, HandlersRunAboveEveryPlatformThread) {
  machine::Machine& pc = host::InstallFreshMachine();
  constexpr unsigned kIrq = 5;
  ASSERT_TRUE(pc.Interrupts().MapSystemInterrupt(21, kIrq));
  HANDLE event = kernel::CreateEvent(FALSE, FALSE);
  ASSERT_TRUE(kernel::TieInterruptToEvent(21, event));
  Class seen;
  pc.Interrupts().AddHandler(kIrq, [&] {
    seen = OwnClass();
    pc.Interrupts().Line(kIrq).SetLevel(false);
    return std::uint32_t{21};
  });
  pc.Interrupts().Line(kIrq).SetLevel(true);
  ASSERT_EQ(kernel::WaitForObject(event, kHangBoundMs), WAIT_OBJECT_0);
  if (machine::realtime::RealtimeEnabled()) {
    EXPECT_EQ(seen.policy, SCHED_FIFO);
    EXPECT_EQ(seen.priority, kInterruptWorkPriority);
  } else {
    EXPECT_EQ(seen.policy, SCHED_OTHER);
  }
  kernel::DisableInterrupt(21);
  kernel::CloseHandle(event);
}

TEST(RealtimeChoice, AProcessWithoutRealTimeSaysSoOnceAndStaysNormal) {
  if (ChosenOff()) {
    EXPECT_FALSE(machine::realtime::RealtimeEnabled());
  } else if (machine::realtime::RealtimeEnabled()) {
    GTEST_SKIP() << "real time is enabled in this process";
  }
  machine::realtime::DisableRealtime();  // as comhost --no-realtime would, after the fact
  EXPECT_FALSE(machine::realtime::RealtimeEnabled());
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("normal class"), std::string::npos) << lines[0];
  if (ChosenOff()) {
    EXPECT_NE(lines[0].find("COMPORT_NO_REALTIME"), std::string::npos) << lines[0];
  }
}

}  // namespace
