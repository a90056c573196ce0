#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/devkit.h"
#include "platform/host/devkit_hooks.h"
#include "platform/host/resources.h"
#include "platform/kernel.h"
#include "tests/support/thread_state.h"

namespace {

constexpr LPCWSTR kPath = L"Drivers\\Active\\07";

class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override { host::ResetDevkitHooks(); }
  void TearDown() override {
    host::ClearFailureInjection();
    EXPECT_EQ(0, host::LiveResources(host::ResourceKind::BusHandle));
    EXPECT_EQ(0, host::LiveResources(host::ResourceKind::Arbiter));
    EXPECT_EQ(0, host::LiveResources(host::ResourceKind::Claim));
  }
};

using BusPowerTest = PowerTest;

TEST_F(BusPowerTest, RecordsEachStateSetThroughAHandle) {
  HANDLE bus = devkit::CreateBusAccessHandle(kPath);
  ASSERT_NE(nullptr, bus);
  EXPECT_EQ(1, host::LiveResources(host::ResourceKind::BusHandle));
  EXPECT_EQ(PwrDeviceUnspecified, host::LastBusPowerState(bus));
  EXPECT_TRUE(devkit::SetDevicePowerStateThroughBus(bus, D4, nullptr));
  EXPECT_TRUE(devkit::SetDevicePowerStateThroughBus(bus, D0, nullptr));
  EXPECT_EQ((std::vector<int>{D4, D0}), host::BusPowerStatesSet(bus));
  EXPECT_EQ(D0, host::LastBusPowerStateOf(kPath));
  devkit::CloseBusAccessHandle(bus);
  devkit::CloseBusAccessHandle(bus);  // twice: ignored
}

TEST_F(BusPowerTest, RefusesBadStatesStaleHandlesAndWhileTheHostSaysSo) {
  HANDLE bus = devkit::CreateBusAccessHandle(kPath);
  ASSERT_NE(nullptr, bus);
  // D4 is the last valid state, so 5 lies just past the range, and PwrDeviceUnspecified is no
  // state to set.
  EXPECT_FALSE(devkit::SetDevicePowerStateThroughBus(bus, 5, nullptr));
  EXPECT_FALSE(devkit::SetDevicePowerStateThroughBus(bus, PwrDeviceUnspecified, nullptr));
  host::SetBusPowerRefused(true);
  EXPECT_FALSE(devkit::SetDevicePowerStateThroughBus(bus, D3, nullptr));
  host::SetBusPowerRefused(false);
  // Checked before the handle is closed: none of the refused calls left an entry.
  EXPECT_TRUE(host::BusPowerStatesSet(bus).empty());
  devkit::CloseBusAccessHandle(bus);
  EXPECT_FALSE(devkit::SetDevicePowerStateThroughBus(bus, D0, nullptr));
  EXPECT_FALSE(devkit::SetDevicePowerStateThroughBus(nullptr, D0, nullptr));
}

TEST_F(BusPowerTest, ThePathLooksAtItsNewestLiveHandle) {
  HANDLE older = devkit::CreateBusAccessHandle(kPath);
  HANDLE newer = devkit::CreateBusAccessHandle(kPath);
  ASSERT_TRUE(devkit::SetDevicePowerStateThroughBus(older, D4, nullptr));
  // The newer handle has had no state set yet, so D4 on the older one does not show.
  EXPECT_EQ(PwrDeviceUnspecified, host::LastBusPowerStateOf(kPath));
  ASSERT_TRUE(devkit::SetDevicePowerStateThroughBus(newer, D3, nullptr));
  EXPECT_EQ(D3, host::LastBusPowerStateOf(kPath));
  devkit::CloseBusAccessHandle(newer);
  EXPECT_EQ(D4, host::LastBusPowerStateOf(kPath));
  devkit::CloseBusAccessHandle(older);
}

// What the arbiter's callback saw, and what it answers.
struct CallbackLog {
  std::vector<int> states;
  std::thread::id thread;
  // By default the callback reaches the state it is asked for; a test can replace this to answer
  // with another.
  std::function<int(int)> answer = [](int state) { return state; };
};

// Runs inside RequestPowerState. The context must point to a CallbackLog: tests that pass null
// make no state request, since this would dereference it.
int LoggingCallback(void* context, int state) {
  auto* log = static_cast<CallbackLog*>(context);
  log->states.push_back(state);
  log->thread = std::this_thread::get_id();
  return log->answer(state);
}

using ArbiterTest = PowerTest;

TEST_F(ArbiterTest, AnAcceptedRequestIsAppliedOnTheRequestingThreadAndTheAnswerIsTheStateReached) {
  CallbackLog log;
  // Asked for D3, the device settles in D4. RequestPowerState still returns 1, ReadPowerState then
  // gives D4, and the log keeps D3, the state asked for.
  log.answer = [](int state) { return state == D3 ? D4 : state; };
  HANDLE arbiter = devkit::CreatePowerArbiter(&LoggingCallback, &log, 1, 1000);
  ASSERT_NE(INVALID_HANDLE_VALUE, arbiter);
  EXPECT_EQ(D0, devkit::ReadPowerState(arbiter));
  EXPECT_EQ(1u, devkit::RequestPowerState(arbiter, D3, 0));
  EXPECT_EQ(std::this_thread::get_id(), log.thread);
  EXPECT_EQ(D4, devkit::ReadPowerState(arbiter));
  EXPECT_EQ(1u, devkit::RequestPowerState(arbiter, D0, 0));
  EXPECT_EQ((std::vector<int>{D3, D0}), log.states);
  EXPECT_EQ(D0, devkit::ReadPowerState(arbiter));
  devkit::ClosePowerArbiter(arbiter);
  EXPECT_EQ(0u, devkit::RequestPowerState(arbiter, D0, 0));
  EXPECT_EQ(PwrDeviceUnspecified, devkit::ReadPowerState(arbiter));
}

// Both arbiters share one log, so a callback from either would show up. Only the D2 request to
// `other` gets through: refusing `arbiter` alone does not touch it, while the later call without a
// handle stops `other` too.
TEST_F(ArbiterTest, ARefusedOrInvalidRequestCallsNothing) {
  CallbackLog log;
  HANDLE arbiter = devkit::CreatePowerArbiter(&LoggingCallback, &log, 1, 1000);
  HANDLE other = devkit::CreatePowerArbiter(&LoggingCallback, &log, 1, 1000);
  ASSERT_NE(INVALID_HANDLE_VALUE, arbiter);
  EXPECT_EQ(0u, devkit::RequestPowerState(arbiter, 5, 0));
  EXPECT_EQ(0u, devkit::RequestPowerState(arbiter, PwrDeviceUnspecified, 0));
  host::SetPowerRequestsRefused(arbiter, true);
  EXPECT_EQ(0u, devkit::RequestPowerState(arbiter, D4, 0));
  EXPECT_EQ(1u, devkit::RequestPowerState(other, D2, 0));
  host::SetPowerRequestsRefused(arbiter, false);
  host::SetPowerRequestsRefused(true);
  EXPECT_EQ(0u, devkit::RequestPowerState(other, D4, 0));
  host::SetPowerRequestsRefused(false);
  EXPECT_EQ((std::vector<int>{D2}), log.states);
  EXPECT_EQ(D0, devkit::ReadPowerState(arbiter));
  devkit::ClosePowerArbiter(arbiter);
  devkit::ClosePowerArbiter(other);
}

TEST_F(ArbiterTest, ClaimsAreHeldUntilReleasedAndGoWithTheArbiter) {
  HANDLE arbiter = devkit::CreatePowerArbiter(&LoggingCallback, nullptr, 1, 1000);
  ASSERT_NE(INVALID_HANDLE_VALUE, arbiter);
  const DWORD first = devkit::TakePowerClaim(arbiter, 0);
  const DWORD second = devkit::TakePowerClaim(arbiter, 0);
  EXPECT_NE(0u, first);
  EXPECT_NE(first, second);
  EXPECT_EQ((std::vector<DWORD>{first, second}), host::PowerClaimsHeld(arbiter));
  EXPECT_EQ(2, host::LiveResources(host::ResourceKind::Claim));
  devkit::ReleasePowerClaim(arbiter, first);
  devkit::ReleasePowerClaim(arbiter, first);  // twice: ignored
  devkit::ReleasePowerClaim(arbiter, 0);
  EXPECT_EQ((std::vector<DWORD>{second}), host::PowerClaimsHeld(arbiter));
  EXPECT_EQ(1, host::LiveResources(host::ResourceKind::Claim));
  // The second claim was not released; closing the arbiter drops it, or the teardown would still
  // count one live claim.
  devkit::ClosePowerArbiter(arbiter);
  EXPECT_EQ(0u, devkit::TakePowerClaim(arbiter, 0));
}

// Lets the test hold a callback at a known point: `entered` tells that it has begun, `release`
// lets it go on, and `finished` is set just before it returns. It must outlive the threads that
// use it, since its destructor closes both events.
struct BlockingSteps {
  HANDLE entered = kernel::CreateEvent(FALSE, FALSE);
  HANDLE release = kernel::CreateEvent(FALSE, FALSE);
  std::atomic<bool> finished{false};
  ~BlockingSteps() {
    kernel::CloseHandle(entered);
    kernel::CloseHandle(release);
  }
};

int BlockingCallback(void* context, int state) {
  auto* steps = static_cast<BlockingSteps*>(context);
  kernel::SetEvent(steps->entered);
  kernel::WaitForObject(steps->release, 5000);
  steps->finished = true;
  return state;
}

TEST_F(ArbiterTest, CloseWaitsForACallbackInProgress) {
  BlockingSteps steps;
  HANDLE arbiter = devkit::CreatePowerArbiter(&BlockingCallback, &steps, 1, 1000);
  ASSERT_NE(INVALID_HANDLE_VALUE, arbiter);
  std::thread requester([&] { devkit::RequestPowerState(arbiter, D4, 0); });
  ASSERT_EQ(WAIT_OBJECT_0, kernel::WaitForObject(steps.entered, 5000));
  std::atomic<bool> finishedWhenClosed{false};
  std::atomic<long> closerId{0};
  std::thread closer([&] {
    closerId = test_support::CurrentThreadId();
    devkit::ClosePowerArbiter(arbiter);
    finishedWhenClosed = steps.finished.load();
  });
  EXPECT_TRUE(test_support::EventuallyAsleep(closerId)) << "the close did not wait";
  kernel::SetEvent(steps.release);
  requester.join();
  closer.join();
  EXPECT_TRUE(finishedWhenClosed.load());
  EXPECT_EQ(0, host::LiveResources(host::ResourceKind::Arbiter));
}

// Each kind fails exactly at its Nth creation, and the counters return to zero.
struct FailureCase {
  const char* name;
  host::ResourceKind kind;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }


class NthFailureTest : public PowerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NthFailureTest, FailsOnlyTheNthCreation) {
  // Claims need an arbiter to belong to. It is made before the failure is armed, so it does not
  // use up one of the counted creations.
  HANDLE arbiter = devkit::CreatePowerArbiter(&LoggingCallback, nullptr, 1, 1000);
  ASSERT_NE(INVALID_HANDLE_VALUE, arbiter);
  std::vector<std::function<void()>> releases;
  // Creates one resource of the kind under test and queues its release if that worked. The failure
  // value differs by kind: null for a bus handle or mapping, INVALID_HANDLE_VALUE for an arbiter,
  // 0 for a claim.
  auto create = [&]() -> bool {
    switch (GetParam().kind) {
      case host::ResourceKind::BusHandle: {
        HANDLE bus = devkit::CreateBusAccessHandle(kPath);
        if (bus != nullptr) releases.push_back([bus] { devkit::CloseBusAccessHandle(bus); });
        return bus != nullptr;
      }
      case host::ResourceKind::Mapping: {
        void* mapped = devkit::MapPhysicalMemory(0xFEB00000, 8, TRUE);
        if (mapped != nullptr) releases.push_back([mapped] { devkit::UnmapPhysicalMemory(mapped, 0); });
        return mapped != nullptr;
      }
      case host::ResourceKind::Arbiter: {
        HANDLE made = devkit::CreatePowerArbiter(&LoggingCallback, nullptr, 1, 1000);
        if (made != INVALID_HANDLE_VALUE) releases.push_back([made] { devkit::ClosePowerArbiter(made); });
        return made != INVALID_HANDLE_VALUE;
      }
      case host::ResourceKind::Claim: {
        DWORD claim = devkit::TakePowerClaim(arbiter, 0);
        if (claim != 0) releases.push_back([arbiter, claim] { devkit::ReleasePowerClaim(arbiter, claim); });
        return claim != 0;
      }
      default:
        return false;
    }
  };
  // Counting starts here: the first creation works, the second fails, the third works again.
  host::FailNthCreation(GetParam().kind, 2);
  EXPECT_TRUE(create());
  EXPECT_FALSE(create());
  EXPECT_TRUE(create());
  // Two of three creations succeeded. For arbiters the helper one is live as well, so 3 - 1 = 2.
  EXPECT_EQ(2, host::LiveResources(GetParam().kind) - (GetParam().kind == host::ResourceKind::Arbiter ? 1 : 0));
  // Releases run before the helper arbiter closes, because claims are released through it.
  for (auto& release : releases) release();
  devkit::ClosePowerArbiter(arbiter);
  EXPECT_EQ(0, host::LiveResources(GetParam().kind));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NthFailureTest,
                         ::testing::Values(FailureCase{"busHandle", host::ResourceKind::BusHandle},
                                           FailureCase{"mapping", host::ResourceKind::Mapping},
                                           FailureCase{"arbiter", host::ResourceKind::Arbiter},
                                           FailureCase{"claim", host::ResourceKind::Claim}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
