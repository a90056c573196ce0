// The platform's promises, each case run against both schedulers: one host
// thread per platform thread, and every platform thread a fiber of the one
// machine thread. A few cases are the fiber scheduler's own (the order in
// which ready threads run, priority inheritance), where the threads mode
// leaves the order to the host.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "machine/clock.h"
#include "machine/fibers.h"
#include "platform/host/host_kernel.h"
#include "platform/kernel.h"

namespace {

using kernel_test::JoinThread;
using kernel_test::kHangBoundMs;
using kernel_test::StartThread;
using kernel_test::WaitForWaiters;
using machine::SchedulerMode;

struct ModeCase {
  const char* name;
  // The cases return void because gtest's ASSERT macros leave the function with a plain return.
  std::function<void()> run;
  // Cases that leave this out run in both modes.
  bool fibersOnly = false;
};

// Threads that append to one log, in the order they ran.
struct Log {
  std::mutex mutex;
  std::vector<std::string> entries;
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> hold(mutex);
    entries.push_back(entry);
  }
  // Hands out a copy made under the lock, so the caller never reads the list while a thread
  // appends to it.
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> hold(mutex);
    return entries;
  }
};

void RecursiveLockHoldsUntilTheLastLeave() {
  kernel::Lock lock;
  kernel::InitialiseLock(&lock);
  kernel::EnterLock(&lock);
  kernel::EnterLock(&lock);
  // Manual-reset, so the zero-length wait and the later one both see the same lasting signal.
  HANDLE entered = kernel::CreateEvent(TRUE, FALSE);
  HANDLE other = StartThread([&] {
    kernel::EnterLock(&lock);
    kernel::SetEvent(entered);
    kernel::LeaveLock(&lock);
    return DWORD{0};
  });
  ASSERT_NE(other, nullptr);
  kernel::LeaveLock(&lock);
  EXPECT_EQ(kernel::WaitForObject(entered, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "one leave of two still holds";
  kernel::LeaveLock(&lock);
  EXPECT_EQ(kernel::WaitForObject(entered, kHangBoundMs), WAIT_OBJECT_0);
  // The thread uses the lock and the event by reference, so it must have ended before either is
  // destroyed.
  EXPECT_TRUE(JoinThread(other));
  kernel::CloseHandle(entered);
  kernel::DeleteLock(&lock);
}

// A host thread outside the machine (not one the platform made) enters a lock
// that a platform thread holds twice: it gets in only at the last leave, and
// each side's question "do I hold it?" answers for itself alone.
void AHostThreadWaitsForAPlatformThreadsLock() {
  kernel::Lock lock;
  kernel::InitialiseLock(&lock);
  HANDLE held = kernel::CreateEvent(TRUE, FALSE);
  HANDLE release = kernel::CreateEvent(TRUE, FALSE);
  std::atomic<bool> outsideTrying{false};
  std::atomic<bool> outsideInside{false};
  HANDLE holder = StartThread([&] {
    kernel::EnterLock(&lock);
    kernel::EnterLock(&lock);
    EXPECT_TRUE(host::LockHeldByCaller(&lock));
    kernel::SetEvent(held);
    EXPECT_EQ(kernel::WaitForObject(release, kHangBoundMs), WAIT_OBJECT_0);
    kernel::LeaveLock(&lock);
    // Read while the holder still has one level left; the outside thread sets the flag only after
    // its EnterLock returns.
    EXPECT_FALSE(outsideInside.load()) << "one leave of two still holds";
    EXPECT_TRUE(host::LockHeldByCaller(&lock));
    kernel::LeaveLock(&lock);
    EXPECT_FALSE(host::LockHeldByCaller(&lock));
    return DWORD{0};
  });
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(kernel::WaitForObject(held, kHangBoundMs), WAIT_OBJECT_0);
  std::thread outside([&] {
    EXPECT_FALSE(host::LockHeldByCaller(&lock));
    // Set before EnterLock, since nothing can be reported from inside the blocked call. It tells
    // the test that the attempt is about to begin.
    outsideTrying = true;
    kernel::EnterLock(&lock);
    outsideInside = true;
    EXPECT_TRUE(host::LockHeldByCaller(&lock));
    // The lock counts entries for a host thread as well: two enters need two leaves before it
    // stops being the owner.
    kernel::EnterLock(&lock);
    kernel::LeaveLock(&lock);
    kernel::LeaveLock(&lock);
    EXPECT_FALSE(host::LockHeldByCaller(&lock));
  });
  EXPECT_TRUE(kernel_test::WaitUntil([&] { return outsideTrying.load(); }));
  EXPECT_FALSE(host::LockHeldByCaller(&lock)) << "the test's own thread holds nothing";
  kernel::SetEvent(release);
  // The holder is joined first. std::thread::join blocks this host thread outright, and a holder
  // that runs as a fiber on it could then never leave the lock.
  EXPECT_TRUE(JoinThread(holder));
  outside.join();
  EXPECT_TRUE(outsideInside.load());
  // Free again, for a platform thread as for this one.
  HANDLE after = StartThread([&] {
    kernel::EnterLock(&lock);
    kernel::LeaveLock(&lock);
    return DWORD{0};
  });
  EXPECT_TRUE(JoinThread(after));
  kernel::CloseHandle(held);
  kernel::CloseHandle(release);
  kernel::DeleteLock(&lock);
}

void AutoResetEventReleasesOneWaiterPerSet() {
  HANDLE event = kernel::CreateEvent(FALSE, FALSE);
  std::atomic<int> released{0};
  std::vector<HANDLE> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(StartThread([&] {
      if (kernel::WaitForObject(event, kHangBoundMs) == WAIT_OBJECT_0) ++released;
      return DWORD{0};
    }));
  }
  // All three must be waiting before the first set; otherwise a thread arriving late could take
  // the signal and the count of two below would not hold.
  ASSERT_TRUE(WaitForWaiters(event, 3));
  kernel::SetEvent(event);
  ASSERT_TRUE(kernel_test::WaitUntil([&] { return released.load() == 1; }));
  EXPECT_EQ(host::WaitingThreads(event), 2u) << "one set, one waiter released";
  // Two sets in a row must release two waiters. If the second were lost in the first, one thread
  // would run into its time bound and released would stop at 2.
  kernel::SetEvent(event);
  kernel::SetEvent(event);
  for (HANDLE waiter : waiters) EXPECT_TRUE(JoinThread(waiter));
  EXPECT_EQ(released.load(), 3);
  EXPECT_EQ(kernel::WaitForObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "each set was taken";
  kernel::CloseHandle(event);
}

void PulseReleasesThoseWaitingAndLeavesTheEventUnsignalled() {
  HANDLE event = kernel::CreateEvent(TRUE, FALSE);
  std::atomic<int> released{0};
  std::vector<HANDLE> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.push_back(StartThread([&] {
      if (kernel::WaitForObject(event, kHangBoundMs) == WAIT_OBJECT_0) ++released;
      return DWORD{0};
    }));
  }
  // A pulse reaches only threads already waiting; one that came later would wait until its bound
  // and not be counted.
  ASSERT_TRUE(WaitForWaiters(event, 2));
  kernel::PulseEvent(event);
  for (HANDLE waiter : waiters) EXPECT_TRUE(JoinThread(waiter));
  EXPECT_EQ(released.load(), 2);
  // On a manual-reset event a plain set would still be visible here, so the timeout is what tells
  // a pulse from a set.
  EXPECT_EQ(kernel::WaitForObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  kernel::CloseHandle(event);
}

void TimedWaitAnswersTimeout() {
  HANDLE event = kernel::CreateEvent(FALSE, FALSE);
  // Starts as 0, the value of WAIT_OBJECT_0, so the check fails unless the thread really stored a
  // timeout.
  DWORD answer = 0;
  HANDLE waiter = StartThread([&] {
    answer = kernel::WaitForObject(event, 20);
    return DWORD{0};
  });
  EXPECT_TRUE(JoinThread(waiter));
  EXPECT_EQ(answer, static_cast<DWORD>(WAIT_TIMEOUT));
  kernel::CloseHandle(event);
}

void ThreadHandleIsSignalledAtExitWithItsCode() {
  HANDLE thread = StartThread([] { return DWORD{42}; });
  // Waits without JoinThread because the handle has to stay open for its exit code to be read.
  ASSERT_EQ(kernel::WaitForObject(thread, kHangBoundMs), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(kernel::GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  // ExitThread does not return, so the lambda has no return statement and must state its DWORD
  // type; it would be deduced as void otherwise.
  HANDLE exiting = StartThread([]() -> DWORD { kernel::ExitThread(7); });
  ASSERT_EQ(kernel::WaitForObject(exiting, kHangBoundMs), WAIT_OBJECT_0);
  EXPECT_TRUE(kernel::GetExitCodeThread(exiting, &code));
  EXPECT_EQ(code, 7u);
  kernel::CloseHandle(thread);
  kernel::CloseHandle(exiting);
}

void TerminationEndsAThreadInItsWaitAndUnwindsIt() {
  HANDLE never = kernel::CreateEvent(TRUE, FALSE);
  std::atomic<bool> unwound{false};
  // Its destructor runs only if the thread's stack is unwound, whether by a return or by
  // termination.
  struct SetOnUnwind {
    std::atomic<bool>& flag;
    ~SetOnUnwind() { flag = true; }
  };
  HANDLE thread = StartThread([&] {
    SetOnUnwind guard{unwound};
    kernel::WaitForObject(never, INFINITE);
    return DWORD{1};
  });
  // Terminating before the thread waits would test something else, and might come before the guard
  // exists.
  ASSERT_TRUE(WaitForWaiters(never, 1));
  EXPECT_TRUE(kernel::TerminateThread(thread, 99));
  ASSERT_EQ(kernel::WaitForObject(thread, kHangBoundMs), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(kernel::GetExitCodeThread(thread, &code));
  // 99 comes from TerminateThread; a 1 would mean that the wait had returned and the body had run
  // to its end.
  EXPECT_EQ(code, 99u);
  EXPECT_TRUE(unwound.load()) << "the destructors on its stack ran";
  // The ended thread must also be off the event's list of waiters.
  EXPECT_EQ(host::WaitingThreads(never), 0u);
  kernel::CloseHandle(thread);
  kernel::CloseHandle(never);
}

void LastErrorIsEachThreadsOwn() {
  kernel::SetLastError(11);
  HANDLE thread = StartThread([] {
    kernel::SetLastError(22);
    // Gives way so that other threads can run between the set and the read. Fibers share one host
    // thread, so a value kept per host thread would let the 22 overwrite the 11 checked below.
    kernel::Sleep(0);
    return kernel::GetLastError();
  });
  ASSERT_EQ(kernel::WaitForObject(thread, kHangBoundMs), WAIT_OBJECT_0);
  DWORD code = 0;
  kernel::GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 22u);
  EXPECT_EQ(kernel::GetLastError(), 11u);
  kernel::CloseHandle(thread);
}

// A starter more urgent than all of them creates and resumes them; they run
// most urgent first, and equals in the order they became ready.
void TheMostUrgentReadyThreadRunsFirst() {
  Log log;
  std::vector<HANDLE> threads;
  HANDLE starter = StartThread(
      [&] {
        auto make = [&](const char* name, int priority) {
          // Created suspended so that the priority is in place before the thread can run for the
          // first time.
          HANDLE thread = StartThread(
              [&log, name] {
                log.Add(name);
                return DWORD{0};
              },
              CREATE_SUSPENDED);
          kernel::SetThreadPriority(thread, priority);
          threads.push_back(thread);
        };
        make("200", 200);
        make("100a", 100);
        make("100b", 100);
        make("10", 10);
        // Resumed in the order 200, 100a, 100b, 10. None of them displaces the starter, whose
        // priority 1 is more urgent, so "starter" is logged first; then 10 overtakes the rest and
        // 100a stays ahead of 100b.
        for (HANDLE thread : threads) kernel::ResumeThread(thread);
        log.Add("starter");
        return DWORD{0};
      },
      CREATE_SUSPENDED);
  kernel::SetThreadPriority(starter, 1);
  kernel::ResumeThread(starter);
  // The starter fills the vector, so it has to end before the loop below walks it.
  EXPECT_TRUE(JoinThread(starter));
  for (HANDLE thread : threads) EXPECT_TRUE(JoinThread(thread));
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"starter", "10", "100a", "100b", "200"}));
}

// An urgent thread waiting for a lock that a less urgent one holds lends it
// its priority: a thread between the two, ready all the while, does not keep
// the holder from leaving.
void ALockHolderRunsAtTheUrgencyOfItsWaiter() {
  kernel::Lock lock;
  kernel::InitialiseLock(&lock);
  HANDLE held = kernel::CreateEvent(TRUE, FALSE);
  std::atomic<bool> urgentTrying{false};
  std::atomic<bool> urgentHasIt{false};
  std::atomic<int> middleTurns{0};
  // Bounds the middle thread's loop, so that without priority lending the test fails on its count
  // instead of spinning for good.
  constexpr int kMiddleGivesUpAfter = 100000;
  HANDLE holder = StartThread(
      [&] {
        kernel::EnterLock(&lock);
        kernel::SetEvent(held);
        // The urgent thread gives the machine up only inside its EnterLock.
        while (!urgentTrying.load()) kernel::Sleep(0);
        // Gives way a hundred times with the lock still held. At its own 200 the holder would lose
        // the machine to the middle thread at 100; at the lent 10 it keeps coming back until it
        // leaves the lock.
        for (int i = 0; i < 100; ++i) kernel::Sleep(0);
        kernel::LeaveLock(&lock);
        return DWORD{0};
      },
      CREATE_SUSPENDED);
  kernel::SetThreadPriority(holder, 200);
  kernel::ResumeThread(holder);
  // The lock must be taken before the urgent thread exists, or that thread would get it without
  // waiting.
  ASSERT_EQ(kernel::WaitForObject(held, kHangBoundMs), WAIT_OBJECT_0);
  HANDLE starter = StartThread(
      [&] {
        HANDLE urgent = StartThread(
            [&] {
              urgentTrying = true;
              kernel::EnterLock(&lock);
              urgentHasIt = true;
              kernel::LeaveLock(&lock);
              return DWORD{0};
            },
            CREATE_SUSPENDED);
        kernel::SetThreadPriority(urgent, 10);
        HANDLE middle = StartThread(
            [&] {
              // Always ready, because Sleep(0) gives way only for the moment. It stops as soon as
              // the urgent thread has had the lock.
              while (!urgentHasIt.load() && middleTurns < kMiddleGivesUpAfter) {
                ++middleTurns;
                kernel::Sleep(0);
              }
              return DWORD{0};
            },
            CREATE_SUSPENDED);
        kernel::SetThreadPriority(middle, 100);
        kernel::ResumeThread(urgent);
        kernel::ResumeThread(middle);
        // Waiting here takes the starter, the most urgent of all, out of the way. Urgent then runs
        // and blocks on the lock, which lends its 10 to the holder.
        EXPECT_TRUE(JoinThread(urgent));
        EXPECT_TRUE(JoinThread(middle));
        return DWORD{0};
      },
      CREATE_SUSPENDED);
  kernel::SetThreadPriority(starter, 1);
  kernel::ResumeThread(starter);
  EXPECT_TRUE(JoinThread(starter));
  EXPECT_TRUE(JoinThread(holder));
  EXPECT_TRUE(urgentHasIt.load());
  EXPECT_LT(middleTurns.load(), kMiddleGivesUpAfter) << "the holder waited behind the middle thread";
  kernel::CloseHandle(held);
  kernel::DeleteLock(&lock);
}

// The names become part of the test names, so they may hold only letters, digits and underscores.
// The instantiation below takes its range from this array, so a new row is run without further
// changes.
const ModeCase kCases[] = {
    {"RecursiveLockHoldsUntilTheLastLeave", RecursiveLockHoldsUntilTheLastLeave},
    {"AHostThreadWaitsForAPlatformThreadsLock", AHostThreadWaitsForAPlatformThreadsLock},
    {"AutoResetEventReleasesOneWaiterPerSet", AutoResetEventReleasesOneWaiterPerSet},
    {"PulseReleasesThoseWaitingAndLeavesTheEventUnsignalled", PulseReleasesThoseWaitingAndLeavesTheEventUnsignalled},
    {"TimedWaitAnswersTimeout", TimedWaitAnswersTimeout},
    {"ThreadHandleIsSignalledAtExitWithItsCode", ThreadHandleIsSignalledAtExitWithItsCode},
    {"TerminationEndsAThreadInItsWaitAndUnwindsIt", TerminationEndsAThreadInItsWaitAndUnwindsIt},
    {"LastErrorIsEachThreadsOwn", LastErrorIsEachThreadsOwn},
    {"TheMostUrgentReadyThreadRunsFirst", TheMostUrgentReadyThreadRunsFirst, true},
    {"ALockHolderRunsAtTheUrgencyOfItsWaiter", ALockHolderRunsAtTheUrgencyOfItsWaiter, true},
};

// The parameter pairs a scheduler mode with an index into kCases.
class SchedulerModes : public ::testing::TestWithParam<std::tuple<SchedulerMode, int>> {
 protected:
  void SetUp() override {
    // The mode belongs to the whole process, so it is put back afterwards for the tests that
    // follow.
    before_ = machine::CurrentSchedulerMode();
    machine::SetSchedulerMode(std::get<0>(GetParam()));
  }
  void TearDown() override { machine::SetSchedulerMode(before_); }

 private:
  SchedulerMode before_ = SchedulerMode::kFibers;
};

TEST_P(SchedulerModes, KeepThePlatformsPromise) {
  const ModeCase& item = kCases[std::get<1>(GetParam())];
  // A build may keep to threads whatever was asked for, so the mode is read back; without this the
  // case would run under the wrong scheduler and seem to cover fibers.
  if (machine::CurrentSchedulerMode() != std::get<0>(GetParam())) GTEST_SKIP() << "this build runs threads only";
  if (item.fibersOnly && std::get<0>(GetParam()) != SchedulerMode::kFibers) {
    GTEST_SKIP() << "the host orders host threads";
  }
  item.run();
}

// Two modes times ten cases give twenty tests. The mode's name in front keeps the two runs of a
// case apart, as gtest requires unique names.
INSTANTIATE_TEST_SUITE_P(Cases, SchedulerModes,
                         ::testing::Combine(::testing::Values(SchedulerMode::kThreads, SchedulerMode::kFibers),
                                            ::testing::Range(0, static_cast<int>(std::size(kCases)))),
                         [](const auto& info) {
                           return std::string(machine::SchedulerModeName(std::get<0>(info.param))) + "_" +
                                  kCases[std::get<1>(info.param)].name;
                         });

// A deadlock on the virtual clock names the fiber's wait.
TEST(SchedulerModesDeathTest, AVirtualDeadlockAmongFibersIsReportedWithWhoWaitsOnWhat) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "this build runs threads only";
#endif
  // Runs the statement in a freshly started copy of the test program instead of a bare fork, which
  // would carry over only the calling thread. The mode and clock changes stay in that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        machine::SetSchedulerMode(SchedulerMode::kFibers);
        machine::SetClockMode(machine::ClockMode::kVirtual);
        HANDLE never = kernel::CreateEvent(TRUE, FALSE);
        HANDLE thread = StartThread([&] {
          // This thread waits on an event nobody sets while its creator waits for the thread. With
          // both waits unlimited, the virtual clock has no deadline to advance to, which is the
          // deadlock to be reported.
          kernel::WaitForObject(never, INFINITE);
          return DWORD{0};
        });
        kernel::WaitForObject(thread, INFINITE);
      },
      "deadlock(.|\n)*fiber thread .* waits on event");
}

}  // namespace
