// The machine's locks: the order the checking builds hold every thread to,
// and, in the fiber mode, the run token that lets a thread outside the
// machine take a lock while the machine thread takes none.
#include "machine/machine_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "machine/clock.h"
#include "machine/fibers.h"

namespace machine {
namespace {

struct Nesting {
  const char* name;
  LockRank outer;
  LockRank inner;
  bool allowed;
};

const Nesting kNestings[] = {
    {"model_then_wire", LockRank::kModel, LockRank::kWire, true},
    {"bus_then_controller", LockRank::kBusRanges, LockRank::kController, true},
    {"publish_then_model", LockRank::kModelPublish, LockRank::kModel, true},
    {"wire_then_model", LockRank::kWire, LockRank::kModel, false},
    {"controller_then_bus", LockRank::kController, LockRank::kBusRanges, false},
    {"two_wires", LockRank::kWire, LockRank::kWire, false},
};

class LockOrder : public ::testing::TestWithParam<Nesting> {};

TEST_P(LockOrder, TheCheckingBuildRefusesOnlyAnInversion) {
  if (!lock_order::kChecking) GTEST_SKIP() << "the lock-order checks are built into the checking builds only";
  const Nesting& nesting = GetParam();
  auto take = [&] {
    MachineMutex outer(nesting.outer);
    MachineMutex inner(nesting.inner);
    std::lock_guard<MachineMutex> a(outer);
    std::lock_guard<MachineMutex> b(inner);
  };
  if (nesting.allowed) {
    take();
  } else {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(take(), "lock order: .*taken while holding");
  }
}

INSTANTIATE_TEST_SUITE_P(Machine, LockOrder, ::testing::ValuesIn(kNestings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LockOrderChecks, ARecursiveLockTakenAgainAndAFiberParkingWithALock) {
  if (!lock_order::kChecking) GTEST_SKIP() << "the lock-order checks are built into the checking builds only";
  MachineRecursiveMutex publish(LockRank::kModelPublish);
  {
    std::lock_guard<MachineRecursiveMutex> a(publish);
    std::lock_guard<MachineRecursiveMutex> b(publish);
    MachineMutex model(LockRank::kModel);
    std::lock_guard<MachineMutex> c(model);
  }
  lock_order::AssertNoneHeld("nothing");  // every hold was given back
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MachineMutex model(LockRank::kModel);
        std::lock_guard<MachineMutex> a(model);
        lock_order::AssertNoneHeld("a platform lock is taken");
      },
      "a platform lock is taken while holding a device model");
}

// The fiber mode's token: a thread outside the machine and a fiber of the
// machine counting under one lock never lose a count.
TEST(RunToken, AnOutsideThreadAndAFiberExcludeEachOther) {
  if (!FibersOn()) GTEST_SKIP() << "the run token belongs to the fiber mode";
  MachineMutex lock(LockRank::kModel);
  long count = 0;  // guarded by lock
  constexpr long kEach = 20000;
  std::atomic<bool> fiberDone{false};
  fibers::Spawn("counter", 10, [&] {
    for (long i = 0; i < kEach; ++i) {
      {
        std::lock_guard<MachineMutex> hold(lock);
        ++count;
      }
      if (i % 100 == 0) {
        // Lets the outside thread in between: the machine rests only when
        // nothing is ready, so the fiber waits a moment of the clock.
        fibers::Park(MachineClock::now() + std::chrono::microseconds(1), "a moment", nullptr);
      }
    }
    fiberDone = true;
  });
  for (long i = 0; i < kEach; ++i) {
    std::lock_guard<MachineMutex> hold(lock);
    ++count;
  }
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fiberDone && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  ASSERT_TRUE(fiberDone);
  std::lock_guard<MachineMutex> hold(lock);
  EXPECT_EQ(count, 2 * kEach);
}

TEST(RunToken, AnOutsideThreadMayNotWaitForTheMachineWhileItHoldsALock) {
  if (!FibersOn()) GTEST_SKIP() << "the run token belongs to the fiber mode";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MachineMutex model(LockRank::kModel);
        std::lock_guard<MachineMutex> hold(model);
        fibers::RunOnMachineThread([] {}, 10);
      },
      "calls into it while holding a machine lock");
  EXPECT_DEATH(
      {
        MachineMutex model(LockRank::kModel);
        MachineMutex timer(LockRank::kScheduler);
        ClockCondition condition;
        std::lock_guard<MachineMutex> outer(model);
        std::unique_lock<MachineMutex> inner(timer);
        condition.wait(inner, [] { return false; });
      },
      "waits on a condition while it holds a machine lock");
}

}  // namespace
}  // namespace machine
