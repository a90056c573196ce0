/*
 * Pins down what the kernel's thread calls promise about exit codes, suspend counts, priorities,
 * termination and the live count. A typical test holds a thread at a known point, suspended or
 * blocked on an event, acts on it, and waits on its handle before reading the results. JoinThread
 * also closes the handle, so tests that still need the exit code wait and close by themselves.
 * Flags captured by reference live on the test's stack, so the thread has to end before the test
 * returns.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "kernel_test_support.h"
#include "platform/host/resources.h"

namespace {

using kernel_test::JoinThread;
using kernel_test::kHangBoundMs;
using kernel_test::StartThread;
using kernel_test::WaitForWaiters;
using kernel_test::WaitUntil;

// The exit code reported for a thread that has not ended yet.
constexpr DWORD kStillActive = 259;

TEST(Thread, HandleIsSignalledAtTheEndWithTheExitCode) {
  HANDLE thread = StartThread([] { return DWORD{42}; });
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(kernel::WaitForObject(thread, kHangBoundMs), WAIT_OBJECT_0);
  // A thread handle stays signalled.
  EXPECT_EQ(kernel::WaitForObject(thread, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(kernel::GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(kernel::CloseHandle(thread));
}

// ExitThread has to leave through the callers' frames: the guard's destructor runs, while the
// statement after the call does not. The code is then 7, not the 0 of the return.
TEST(Thread, ExitThreadEndsTheThreadWithItsCodeAndUnwinds) {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> pastExit{false};
  HANDLE thread = StartThread([&] {
    struct Guard {
      std::atomic<bool>& flag;
      ~Guard() { flag = true; }
    } guard{destroyed};
    kernel::ExitThread(7);
    pastExit = true;
    return DWORD{0};
  });
  ASSERT_EQ(kernel::WaitForObject(thread, kHangBoundMs), WAIT_OBJECT_0);
  DWORD code = 0;
  kernel::GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(pastExit);
  kernel::CloseHandle(thread);
}

TEST(Thread, CreatedSuspendedRunsOnlyOnceResumed) {
  HANDLE gate = kernel::CreateEvent(TRUE, FALSE);
  std::atomic<bool> ran{false};
  HANDLE thread = StartThread(
      [&] {
        ran = true;
        return DWORD{0};
      },
      CREATE_SUSPENDED);
  ASSERT_NE(thread, nullptr);
  // The short wait gives a thread that was wrongly started time to set the flag; without it the
  // next check could pass by luck.
  EXPECT_EQ(kernel::WaitForObject(thread, 30), WAIT_TIMEOUT);
  EXPECT_FALSE(ran);
  DWORD code = 0;
  kernel::GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, kStillActive);

  // The answer is the count before the call: 1 here, which drops to 0 and lets the thread run.
  EXPECT_EQ(kernel::ResumeThread(thread), 1u);
  ASSERT_TRUE(JoinThread(thread));
  EXPECT_TRUE(ran);
  kernel::CloseHandle(gate);
}

TEST(Thread, ResumeAnswersThePreviousSuspendCountOrAllOnes) {
  HANDLE gate = kernel::CreateEvent(TRUE, FALSE);
  // Blocked on the gate, the thread is sure to be alive and not suspended when it is resumed, so
  // the previous count is 0.
  HANDLE running = StartThread([&] { return kernel::WaitForObject(gate, kHangBoundMs); });
  EXPECT_EQ(kernel::ResumeThread(running), 0u);
  kernel::SetEvent(gate);
  ASSERT_TRUE(JoinThread(running));

  // Cleared first, so that the error read below can only come from the failing call.
  kernel::SetLastError(0);
  EXPECT_EQ(kernel::ResumeThread(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_HANDLE);
  // JoinThread closed this handle, and no handle was created since that could have taken over its
  // value.
  EXPECT_EQ(kernel::ResumeThread(running), 0xFFFFFFFFu) << "closed handle";
  EXPECT_EQ(kernel::ResumeThread(gate), 0xFFFFFFFFu) << "an event is not a thread";
  kernel::CloseHandle(gate);
}

struct TerminateCase {
  const char* name;
  bool waitsOnEvent;  // the test can see the target blocked in its wait
  // What the target does until it is terminated; returns only if it was not.
  void (*block)(HANDLE event);
};

// Found by the test library through the parameter's namespace; failures then show the name instead
// of raw bytes.
void PrintTo(const TerminateCase& param, std::ostream* out) { *out << param.name; }

class TerminateBlocked : public ::testing::TestWithParam<TerminateCase> {};

TEST_P(TerminateBlocked, EndsTheThreadWithTheGivenCodeAndUnwindsItsStack) {
  // Auto-reset, which the last check relies on: one set releases one waiter and is used up by it.
  HANDLE event = kernel::CreateEvent(FALSE, FALSE);
  std::atomic<bool> started{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> returned{false};
  const TerminateCase& param = GetParam();
  HANDLE thread = StartThread([&] {
    struct Guard {
      std::atomic<bool>& flag;
      ~Guard() { flag = true; }
    } guard{destroyed};
    started = true;
    param.block(event);
    returned = true;
    return DWORD{1};
  });
  ASSERT_NE(thread, nullptr);
  // Terminated any earlier, the thread might not have built its guard yet, and destroyed would
  // stay false.
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  // A sleeping thread is in no event's queue, so for that case started is the only sign, and
  // termination may come just before the sleep begins.
  if (param.waitsOnEvent) {
    ASSERT_TRUE(WaitForWaiters(event, 1));
  }

  ASSERT_TRUE(kernel::TerminateThread(thread, 99));
  ASSERT_EQ(kernel::WaitForObject(thread, kHangBoundMs), WAIT_OBJECT_0);
  DWORD code = 0;
  kernel::GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 99u);
  EXPECT_FALSE(returned);
  EXPECT_TRUE(destroyed) << "the stack was unwound";
  EXPECT_EQ(host::WaitingThreads(event), 0u);
  // The terminated waiter took nothing with it.
  kernel::SetEvent(event);
  // Had the dead thread stayed in the queue, it could have consumed the signal, and this wait of
  // zero would time out.
  EXPECT_EQ(kernel::WaitForObject(event, 0), WAIT_OBJECT_0);
  kernel::CloseHandle(thread);
  kernel::CloseHandle(event);
}

// 0xFFFFFFF0 lies just below INFINITE (0xFFFFFFFF), so it is a real timeout of about 49 days: long
// enough that only termination can end the wait during the test.
INSTANTIATE_TEST_SUITE_P(
    WaitPoints, TerminateBlocked,
    ::testing::Values(
        TerminateCase{"WaitForever", true, [](HANDLE event) { kernel::WaitForObject(event, INFINITE); }},
        TerminateCase{"LongTimedWait", true, [](HANDLE event) { kernel::WaitForObject(event, 0xFFFFFFF0u); }},
        TerminateCase{"SleepForever", false, [](HANDLE) { kernel::Sleep(INFINITE); }}),
    [](const ::testing::TestParamInfo<TerminateCase>& info) { return std::string(info.param.name); });

TEST(Thread, TerminateOfANeverResumedThreadEndsItWithoutRunningIt) {
  std::atomic<bool> ran{false};
  // The thread gets a plain pointer to the flag, so nothing is left to free when its function
  // never runs.
  HANDLE thread = kernel::CreateThread(
      [](void* flag) -> DWORD {
        *static_cast<std::atomic<bool>*>(flag) = true;
        return 0;
      },
      &ran, CREATE_SUSPENDED);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(kernel::TerminateThread(thread, 3));
  ASSERT_EQ(kernel::WaitForObject(thread, kHangBoundMs), WAIT_OBJECT_0);
  DWORD code = 0;
  kernel::GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 3u);
  EXPECT_FALSE(ran);
  // Termination ends the thread without touching its suspend count, which is still the 1 from its
  // creation. The handle keeps answering until it is closed.
  EXPECT_EQ(kernel::ResumeThread(thread), 1u) << "it never resumed";
  kernel::CloseHandle(thread);
}

TEST(Thread, TerminateWhileBlockedInAWaitRemovesItFromTheQueue) {
  HANDLE event = kernel::CreateEvent(FALSE, FALSE);
  HANDLE thread = StartThread([&] { return kernel::WaitForObject(event, INFINITE); });
  // Makes sure the thread is in the event's queue; otherwise the zero checked below would prove
  // nothing.
  ASSERT_TRUE(WaitForWaiters(event, 1));
  kernel::TerminateThread(thread, 5);
  ASSERT_TRUE(JoinThread(thread));
  EXPECT_EQ(host::WaitingThreads(event), 0u);
  kernel::CloseHandle(event);
}

TEST(Thread, TerminateOfABadOrClosedHandleFails) {
  HANDLE thread = StartThread([] { return DWORD{0}; });
  ASSERT_TRUE(JoinThread(thread));
  EXPECT_FALSE(kernel::TerminateThread(thread, 1));
  EXPECT_FALSE(kernel::TerminateThread(nullptr, 1));
}

TEST(Thread, PriorityIsRecordedWithinZeroTo255) {
  HANDLE gate = kernel::CreateEvent(TRUE, FALSE);
  HANDLE thread = StartThread([&] { return kernel::WaitForObject(gate, kHangBoundMs); });
  // 255 comes last on purpose: the refused values below must leave exactly that priority in place.
  for (int priority : {0, 159, 255}) {
    EXPECT_TRUE(kernel::SetThreadPriority(thread, priority));
    EXPECT_EQ(kernel::GetThreadPriority(thread), priority);
  }
  for (int priority : {-1, 256}) {
    kernel::SetLastError(0);
    EXPECT_FALSE(kernel::SetThreadPriority(thread, priority));
    EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kernel::GetThreadPriority(thread), 255);
  }
  EXPECT_FALSE(kernel::SetThreadPriority(nullptr, 10));
  kernel::SetEvent(gate);
  ASSERT_TRUE(JoinThread(thread));
  kernel::CloseHandle(gate);
}

TEST(Thread, CountStaysUntilBothTheThreadEndedAndItsHandleWasClosed) {
  const long before = host::LiveResources(host::ResourceKind::Thread);
  HANDLE gate = kernel::CreateEvent(TRUE, FALSE);
  HANDLE thread = StartThread([&] { return kernel::WaitForObject(gate, kHangBoundMs); });
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Thread), before + 1);
  kernel::SetEvent(gate);
  // Waits without closing, unlike JoinThread, because the count is to be seen with the thread
  // ended and the handle open.
  ASSERT_EQ(kernel::WaitForObject(thread, kHangBoundMs), WAIT_OBJECT_0);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Thread), before + 1) << "handle still open";
  kernel::CloseHandle(thread);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Thread), before);

  // Closed first, ended later.
  kernel::ResetEvent(gate);
  HANDLE detached = StartThread([&] { return kernel::WaitForObject(gate, kHangBoundMs); });
  kernel::CloseHandle(detached);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Thread), before + 1) << "still running";
  kernel::SetEvent(gate);
  // With the handle closed there is nothing to wait on, so the end shows only in the count. It
  // also tells that the thread has left the gate, which can then be closed.
  EXPECT_TRUE(WaitUntil([&] { return host::LiveResources(host::ResourceKind::Thread) == before; }));
  kernel::CloseHandle(gate);
}

}  // namespace
