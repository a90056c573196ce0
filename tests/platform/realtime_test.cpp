// Scheduling classes: the platform's priorities reach the host's real-time
// class in their order, interrupt work runs above them, and a process that
// may not (or chooses not to, COMPORT_NO_REALTIME=1) keeps everything in the
// normal class and says so once. The same tests run in both binaries; what
// they expect follows from whether real time ended up enabled.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <cerrno>
#include <string>
#include <thread>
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

// The mutex lets the sink append on one thread while a test reads on another. Both variables must
// stay above kSinkInstalled, because initialisers in one file run from top to bottom and the sink
// uses them.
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

// Returns a copy made under the mutex, so the caller can search it while the sink goes on
// appending.
std::vector<std::string> LogLines() {
  std::lock_guard<std::mutex> hold(logMutex);
  return logLines;
}

// Only the exact value 1 opts out; an unset or empty variable, or 0, does not.
bool ChosenOff() {
  const char* value = std::getenv("COMPORT_NO_REALTIME");
  return value != nullptr && std::string(value) == "1";
}

// The -1 defaults match no class expected here, so a thread or handler that never recorded its
// class cannot pass.
struct Class {
  int policy = -1;
  int priority = -1;
};

// Reads the calling thread's values, so it has to run inside the thread or handler under test.
Class OwnClass() {
  Class own;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &own.policy, &param);
  own.priority = param.sched_priority;
  return own;
}

// A mapping of 0 means no real-time priority, so the normal class is expected then even with real
// time enabled. The host priority is compared only for SCHED_FIFO.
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
  // The loop goes from 0, the most urgent, upward. Each mapped value may equal the one before but
  // not exceed it, so neighbouring platform priorities can share a host priority.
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

// The thread is created suspended so that its priority is set before its body runs; a thread
// started at once could read its class too early.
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
  // The thread has ended once this wait succeeds, so seen can be read without a lock.
  ASSERT_EQ(kernel::WaitForObject(thread, kHangBoundMs), WAIT_OBJECT_0);
  ASSERT_TRUE(done);
  ExpectClassFor(seen, GetParam());
  kernel::CloseHandle(thread);
}

INSTANTIATE_TEST_SUITE_P(Priorities, PlatformThreadClass, ::testing::Values(0, 100, 159, 247, 248, 251, 255));

// A handshake keeps each reading behind its priority change: the thread waits for go, reads,
// reports through seenFirst and waits for go again. Because go is auto-reset, the first set lets
// only one reading through, and the second has to wait until priority 251 is in place.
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

// Follows one interrupt from the line through the handler to the event and records the class the
// handler runs in. Mapping, event and handler are in place before the line rises, since the
// interrupt would otherwise have nowhere to go.
TEST(InterruptWorkClass, HandlersRunAboveEveryPlatformThread) {
  machine::Machine& pc = host::InstallFreshMachine();
  constexpr unsigned kIrq = 5;
  ASSERT_TRUE(pc.Interrupts().MapSystemInterrupt(21, kIrq));
  HANDLE event = kernel::CreateEvent(FALSE, FALSE);
  ASSERT_TRUE(kernel::TieInterruptToEvent(21, event));
  Class seen;
  pc.Interrupts().AddHandler(kIrq, [&] {
    seen = OwnClass();
    // The handler lowers the line itself, so the level does not stay raised. The 21 it returns
    // names the system interrupt whose tied event is to be set.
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
  // Disabling comes first, so that the interrupt is not left active with a closed event handle.
  kernel::DisableInterrupt(21);
  kernel::CloseHandle(event);
}

// Set in the child that runs without real-time rights, so that it never
// starts another.
constexpr char kChildMark[] = "COMPORT_TEST_WITHOUT_REALTIME_RIGHTS";

// Whether the host lets this process into the real-time class, tried on a
// thread of its own that then ends.
bool HostAllowsRealtime() {
  bool allowed = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = 1;
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  });
  probe.join();
  return allowed;
}

// Child exit status when it could not give up its rights.
constexpr int kCannotDrop = 77;

// Runs the current test again in a child process that may not use real
// time: RLIMIT_RTPRIO 0 and CAP_SYS_NICE gone from every set (the bounding
// set too, or the exec would give it back to root). Answers its wait status.
int RunCurrentTestWithoutRealtimeRights() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char self[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back(std::string(kChildMark) + "=1");
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program(self);
  char* argv[] = {program.data(), const_cast<char*>(filter.c_str()), nullptr};

  // Only async-signal-safe calls between fork and exec.
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0) _exit(kCannotDrop);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (prctl(PR_CAPBSET_READ, CAP_SYS_NICE, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0) {
      _exit(kCannotDrop);
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) _exit(kCannotDrop);
    const unsigned bit = 1u << (CAP_SYS_NICE % 32);
    data[CAP_SYS_NICE / 32].effective &= ~bit;
    data[CAP_SYS_NICE / 32].permitted &= ~bit;
    data[CAP_SYS_NICE / 32].inheritable &= ~bit;
    if (syscall(SYS_capset, &header, data) != 0) _exit(kCannotDrop);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

TEST(RealtimeChoice, AProcessWithoutRealTimeSaysSoOnceAndStaysNormal) {
  const bool inChild = std::getenv(kChildMark) != nullptr;
  if (!ChosenOff() && machine::realtime::RealtimeEnabled() && HostAllowsRealtime()) {
    ASSERT_FALSE(inChild) << "the child kept its real-time rights";
    // This process may use real time: the path runs in a child that may not.
    const int status = RunCurrentTestWithoutRealtimeRights();
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    if (WEXITSTATUS(status) == kCannotDrop) GTEST_SKIP() << "this process cannot give up its real-time rights";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's output above says what failed";
    return;
  }
  const bool refused = !ChosenOff() && machine::realtime::RealtimeEnabled();
  if (refused) {
    // Nothing has asked yet: the first thread that does is refused and stays
    // in the normal class, and so does every later one.
    Class interruptWork;
    std::thread first([&] {
      machine::realtime::EnterInterruptWork();
      interruptWork = OwnClass();
    });
    first.join();
    EXPECT_EQ(interruptWork.policy, SCHED_OTHER);
    EXPECT_FALSE(machine::realtime::RealtimeEnabled());
    Class platformThread;
    std::thread later([&] {
      machine::realtime::ApplyPlatformPriority(pthread_self(), 100);
      platformThread = OwnClass();
    });
    later.join();
    EXPECT_EQ(platformThread.policy, SCHED_OTHER);
  }
  if (ChosenOff()) {
    EXPECT_FALSE(machine::realtime::RealtimeEnabled());
  }
  machine::realtime::DisableRealtime();  // as comhost --no-realtime would, after the fact
  EXPECT_FALSE(machine::realtime::RealtimeEnabled());
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("normal class"), std::string::npos) << lines[0];
  if (ChosenOff()) {
    EXPECT_NE(lines[0].find("COMPORT_NO_REALTIME"), std::string::npos) << lines[0];
  }
  if (refused) {
    EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
  }
}

}  // namespace
