// The platform's waits on the machine's virtual clock: time moves only when
// every thread of the machine waits, jumps to the earliest due time, never
// while a released thread has yet to run, and a wait that nothing can end
// is reported instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "machine/clock.h"

namespace {

using kernel_test::JoinThread;
using kernel_test::StartThread;
using kernel_test::WaitForWaiters;

class VirtualClock : public ::testing::Test {
 protected:
  void SetUp() override { machine::SetClockMode(machine::ClockMode::kVirtual); }
};

// Work that takes real time but makes no call into the platform: the clock
// must stand still through it.
void ComputeFor(std::chrono::milliseconds realTime) {
  const auto until = std::chrono::steady_clock::now() + realTime;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST_F(VirtualClock, SleepAndTickCountJumpByExactlyTheTimeAsked) {
  const DWORD start = kernel::GetTickCount();
  kernel::Sleep(5000);
  EXPECT_EQ(kernel::GetTickCount() - start, 5000u);
}

TEST_F(VirtualClock, TimedWaitsEndInTheOrderOfTheirDueTimes) {
  std::vector<int> order;
  kernel::Lock orderLock;
  kernel::InitialiseLock(&orderLock);
  std::vector<HANDLE> threads;
  for (int ms : {300, 100, 200}) {
    threads.push_back(StartThread([&, ms] {
      HANDLE never = kernel::CreateEvent(FALSE, FALSE);
      const DWORD result = kernel::WaitForObject(never, static_cast<DWORD>(ms));
      kernel::CloseHandle(never);
      kernel::EnterLock(&orderLock);
      order.push_back(ms);
      kernel::LeaveLock(&orderLock);
      return result;
    }));
  }
  for (HANDLE thread : threads) {
    kernel::WaitForObject(thread, INFINITE);
    DWORD code = 0;
    kernel::GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, static_cast<DWORD>(WAIT_TIMEOUT));
    kernel::CloseHandle(thread);
  }
  EXPECT_EQ(order, (std::vector<int>{100, 200, 300}));
  kernel::DeleteLock(&orderLock);
}

// The classic race: a waker releases a thread and at once waits with a
// short timeout itself. The released thread then computes for longer than
// that timeout in real time; if the clock counted it as waiting until it
// got the processor, the waker's timeout would fire first.
struct Release {
  const char* name;
  // Puts a thread in place that, once released, computes and then sets
  // `done`; answers the function that releases it.
  std::function<std::function<void()>(HANDLE done, std::vector<HANDLE>& threads)> arrange;
};

void ComputeThenSet(HANDLE done) {
  ComputeFor(std::chrono::milliseconds(30));
  kernel::SetEvent(done);
}

std::function<void()> ReleaseByEvent(HANDLE done, std::vector<HANDLE>& threads, BOOL manualReset, bool pulse) {
  HANDLE go = kernel::CreateEvent(manualReset, FALSE);
  threads.push_back(StartThread([=] {
    kernel::WaitForObject(go, INFINITE);
    ComputeThenSet(done);
    return 0;
  }));
  EXPECT_TRUE(WaitForWaiters(go, 1));
  return [=] { pulse ? kernel::PulseEvent(go) : kernel::SetEvent(go); };
}

kernel::Lock sharedLock;

const Release kReleases[] = {
    {"AutoResetSet", [](HANDLE done, auto& threads) { return ReleaseByEvent(done, threads, FALSE, false); }},
    {"ManualResetSet", [](HANDLE done, auto& threads) { return ReleaseByEvent(done, threads, TRUE, false); }},
    {"Pulse", [](HANDLE done, auto& threads) { return ReleaseByEvent(done, threads, FALSE, true); }},
    {"LockLeave",
     [](HANDLE done, auto& threads) -> std::function<void()> {
       kernel::InitialiseLock(&sharedLock);
       kernel::EnterLock(&sharedLock);
       kernel::EnterLock(&sharedLock);  // recursive: only the last leave frees it
       std::atomic<bool>* blocked = new std::atomic<bool>(false);
       threads.push_back(StartThread([=] {
         blocked->store(true);
         kernel::EnterLock(&sharedLock);
         kernel::LeaveLock(&sharedLock);
         ComputeThenSet(done);
         delete blocked;
         return 0;
       }));
       while (!blocked->load()) kernel::Sleep(1);
       kernel::Sleep(10);  // it is blocked on the lock by now: time moves only when it waits
       return [] {
         kernel::LeaveLock(&sharedLock);
         kernel::LeaveLock(&sharedLock);
       };
     }},
    {"ThreadStart",
     [](HANDLE done, auto& threads) -> std::function<void()> {
       return [=, &threads] {
         threads.push_back(StartThread([=] {
           ComputeThenSet(done);
           return 0;
         }));
       };
     }},
    {"ResumeThread",
     [](HANDLE done, auto& threads) -> std::function<void()> {
       HANDLE suspended = StartThread(
           [=] {
             ComputeThenSet(done);
             return 0;
           },
           CREATE_SUSPENDED);
       threads.push_back(suspended);
       return [=] { kernel::ResumeThread(suspended); };
     }},
    {"ThreadEnd",
     [](HANDLE done, auto& threads) -> std::function<void()> {
       HANDLE go = kernel::CreateEvent(FALSE, FALSE);
       HANDLE first = StartThread([=] {
         kernel::WaitForObject(go, INFINITE);
         return 0;
       });
       threads.push_back(first);
       threads.push_back(StartThread([=] {
         kernel::WaitForObject(first, INFINITE);
         ComputeThenSet(done);
         return 0;
       }));
       EXPECT_TRUE(WaitForWaiters(first, 1));
       return [=] { kernel::SetEvent(go); };
     }},
};

class ReleasedThread : public VirtualClock, public ::testing::WithParamInterface<Release> {};

TEST_P(ReleasedThread, RunsBeforeTheClockMovesOn) {
  HANDLE done = kernel::CreateEvent(FALSE, FALSE);
  std::vector<HANDLE> threads;
  std::function<void()> release = GetParam().arrange(done, threads);
  const DWORD start = kernel::GetTickCount();
  release();
  EXPECT_EQ(kernel::WaitForObject(done, 5), WAIT_OBJECT_0);
  EXPECT_EQ(kernel::GetTickCount() - start, 0u) << "the clock moved while a released thread ran";
  for (HANDLE thread : threads) EXPECT_TRUE(JoinThread(thread));
  kernel::CloseHandle(done);
}

INSTANTIATE_TEST_SUITE_P(Releases, ReleasedThread, ::testing::ValuesIn(kReleases),
                         [](const ::testing::TestParamInfo<Release>& info) { return std::string(info.param.name); });

// Two threads that each wait for the other: the clock names both and what
// they wait on, and ends the process instead of hanging.
void TwoThreadsWaitOnEachOther() {
  machine::SetClockMode(machine::ClockMode::kVirtual);
  HANDLE first = kernel::CreateEvent(FALSE, FALSE);
  HANDLE second = kernel::CreateEvent(FALSE, FALSE);
  HANDLE a = StartThread([=] {
    kernel::WaitForObject(first, INFINITE);
    kernel::SetEvent(second);
    return 0;
  });
  HANDLE b = StartThread([=] {
    kernel::WaitForObject(second, INFINITE);
    kernel::SetEvent(first);
    return 0;
  });
  kernel::WaitForObject(a, INFINITE);
  kernel::WaitForObject(b, INFINITE);
}

void TwoThreadsTakeTwoLocksInOpposingOrder() {
  machine::SetClockMode(machine::ClockMode::kVirtual);
  static kernel::Lock one;
  static kernel::Lock two;
  kernel::InitialiseLock(&one);
  kernel::InitialiseLock(&two);
  HANDLE holding = kernel::CreateEvent(TRUE, FALSE);
  std::atomic<int> holders{0};
  auto take = [&](kernel::Lock* mine, kernel::Lock* theirs) {
    return StartThread([&, mine, theirs] {
      kernel::EnterLock(mine);
      if (++holders == 2) kernel::SetEvent(holding);
      kernel::WaitForObject(holding, INFINITE);
      kernel::EnterLock(theirs);
      return 0;
    });
  };
  HANDLE a = take(&one, &two);
  HANDLE b = take(&two, &one);
  kernel::WaitForObject(a, INFINITE);
  kernel::WaitForObject(b, INFINITE);
}

// What still waits when the main thread ends waits for the process's end.
void EndTheProcessWithAThreadLeftWaiting() {
  machine::SetClockMode(machine::ClockMode::kVirtual);
  HANDLE never = kernel::CreateEvent(FALSE, FALSE);
  StartThread([=] { return kernel::WaitForObject(never, INFINITE); });
  WaitForWaiters(never, 1);
  std::exit(0);
}

TEST(VirtualClockDeadlock, AThreadLeftWaitingAtTheEndIsNoDeadlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EndTheProcessWithAThreadLeftWaiting(), ::testing::ExitedWithCode(0), "");
}

TEST(VirtualClockDeadlock, TwoThreadsWaitingOnEachOtherAreReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(TwoThreadsWaitOnEachOther(),
               "deadlock(.|\n)*thread 0x[0-9a-f]+ waits on event 0x[0-9a-f]+ without a timeout"
               "(.|\n)*thread 0x[0-9a-f]+ waits on event 0x[0-9a-f]+ without a timeout");
  EXPECT_DEATH(TwoThreadsTakeTwoLocksInOpposingOrder(),
               "deadlock(.|\n)*thread 0x[0-9a-f]+ waits on lock 0x[0-9a-f]+ without a timeout"
               "(.|\n)*thread 0x[0-9a-f]+ waits on lock 0x[0-9a-f]+ without a timeout");
}

}  // namespace
