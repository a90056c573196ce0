/*
 * Checks the life of a WorkerThread through GatedThread, whose loop stays blocked until a test
 * opens its gate, and then the ResumeReporter built on a worker thread. The reporter's wakes lead
 * to dispatches on a device, and these land in a CoreStandIn that can hold and count them. Tests
 * use the hold to fix the order of wakes and dispatches, and the resource counts to show that
 * threads are really gone.
 */
#include "driver/device/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "driver/device/resume_reporter.h"
#include "platform/host/resources.h"
#include "platform/kernel.h"
#include "tests/device/core_stand_in.h"
#include "tests/device/device_test_support.h"
#include "tests/device/test_port_device.h"

namespace {

constexpr DWORD kBoundMs = 5000;
constexpr DWORD kLoopResult = 7;

// Runs until its gate opens, then answers kLoopResult.
class GatedThread final : public WorkerThread {
 public:
  // The base class is built before the gate exists, so the thread must stay suspended at first; a
  // loop that ran at once could read an unset handle.
  GatedThread() : WorkerThread(true), gate(kernel::CreateEvent(TRUE, FALSE)) {}
  ~GatedThread() {
    // The thread has to end here, before the gate is closed, because RunLoop waits on that handle
    // and belongs to this class.
    Terminate();
    kernel::CloseHandle(gate);
  }

  DWORD RunLoop() override {
    ran.store(true);
    kernel::WaitForObject(gate, INFINITE);
    return kLoopResult;
  }

  void Open() { kernel::SetEvent(gate); }
  HANDLE Handle() const { return threadHandle; }
  bool Suspended() const { return suspended; }

  std::atomic<bool> ran{false};

 private:
  HANDLE gate;
};

using WorkerThreadTest = ResourceCheckedTest;

TEST_F(WorkerThreadTest, WaitForExitResumesANeverResumedThreadAndReleasesIt) {
  GatedThread thread;
  ASSERT_NE(thread.Handle(), nullptr);
  EXPECT_TRUE(thread.Suspended());
  EXPECT_EQ(thread.ExitCode(), 0xFFFFFFFFu);
  thread.Open();
  // The gate is open by now, so suspension is the one thing that keeps the loop from running.
  EXPECT_FALSE(thread.ran.load());  // still suspended

  // Nobody called Resume, so the wait can succeed only by resuming the thread itself.
  EXPECT_TRUE(thread.WaitForExit(kBoundMs));
  EXPECT_TRUE(thread.ran.load());
  EXPECT_EQ(thread.Handle(), nullptr);
  EXPECT_EQ(thread.ExitCode(), kLoopResult);

  // Nothing left to end: Terminate does nothing and keeps the exit code.
  EXPECT_TRUE(thread.Terminate());
  EXPECT_EQ(thread.ExitCode(), kLoopResult);
  EXPECT_FALSE(thread.WaitForExit(kBoundMs));
  EXPECT_FALSE(thread.SetPriority(10));
}

TEST_F(WorkerThreadTest, SecondResumeDoesNothing) {
  GatedThread thread;
  EXPECT_TRUE(thread.Resume());
  EXPECT_FALSE(thread.Suspended());
  EXPECT_TRUE(thread.Resume());
  thread.Open();
  EXPECT_TRUE(thread.WaitForExit(kBoundMs));
}

TEST_F(WorkerThreadTest, TimedOutWaitKeepsTheHandleForTerminate) {
  GatedThread thread;
  // The closed gate outlasts the 20 ms. The handle must survive the failed wait, or Terminate
  // would have nothing to act on.
  EXPECT_FALSE(thread.WaitForExit(20));
  EXPECT_NE(thread.Handle(), nullptr);

  EXPECT_TRUE(thread.Terminate());
  EXPECT_EQ(thread.Handle(), nullptr);
  // The loop did not return, so the code is still the initial one and not kLoopResult.
  EXPECT_EQ(thread.ExitCode(), 0xFFFFFFFFu);
  // Terminate waited for the thread to go: its resources are back.
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Thread), 0);
}

TEST_F(WorkerThreadTest, SetPriorityReachesTheThread) {
  GatedThread thread;
  EXPECT_TRUE(thread.SetPriority(100));
  // Read back from the kernel while the gate holds the thread, since WaitForExit drops the handle.
  EXPECT_EQ(kernel::GetThreadPriority(thread.Handle()), 100);
  thread.Open();
  EXPECT_TRUE(thread.WaitForExit(kBoundMs));
}

TEST_F(WorkerThreadTest, ThreadThatCouldNotBeCreated) {
  host::FailNthCreation(host::ResourceKind::Thread, 1);
  GatedThread thread;
  EXPECT_EQ(thread.Handle(), nullptr);
  EXPECT_FALSE(thread.Resume());
  // Resume failed, so the flag must not claim that a thread is running.
  EXPECT_TRUE(thread.Suspended());
  EXPECT_FALSE(thread.WaitForExit(kBoundMs));
  EXPECT_TRUE(thread.Terminate());
  EXPECT_FALSE(thread.SetPriority(10));
}

TEST_F(WorkerThreadTest, DestructorEndsARunningThread) {
  {
    GatedThread thread;
    EXPECT_TRUE(thread.Resume());
  }
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Thread), 0);
}

// The resume reporter drives a device whose dispatch the stand-in scripts.
class ResumeReporterTest : public ResourceCheckedTest {
 protected:
  void SetUp() override {
    ResourceCheckedTest::SetUp();
    device = std::make_unique<TestPortDevice>(nullptr, core.Port());
    core.Attach(device.get());
  }
  void ReleaseTestObjects() override {
    // The reporter goes before the device its thread works on. Tests that delete it themselves set
    // the pointer to null, so it is not deleted twice.
    kernel::DeleteObject(reporter);
    reporter = nullptr;
    core.ReleaseDispatches();
    device.reset();
  }

  bool AwaitFinished(int n) { return core.AwaitDispatchesFinished(n); }

  CoreStandIn core;
  std::unique_ptr<TestPortDevice> device;
  ResumeReporter* reporter = nullptr;
};

TEST_F(ResumeReporterTest, EachWakeRunsOneDispatch) {
  reporter = kernel::NewObject<ResumeReporter>(device.get());
  ASSERT_NE(reporter, nullptr);
  ASSERT_TRUE(reporter->HasWakeEvent());
  EXPECT_EQ(core.DispatchesStarted(), 0);

  EXPECT_TRUE(reporter->Wake());
  ASSERT_TRUE(AwaitFinished(1));
  EXPECT_TRUE(reporter->Wake());
  ASSERT_TRUE(AwaitFinished(2));

  kernel::DeleteObject(reporter);
  reporter = nullptr;
  EXPECT_EQ(core.DispatchesStarted(), 2);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Thread), 0);
}

TEST_F(ResumeReporterTest, WakesWhileBusyMergeIntoOneDispatch) {
  reporter = kernel::NewObject<ResumeReporter>(device.get());
  core.HoldDispatches();
  reporter->Wake();
  // The first dispatch must be under way before the next wakes; otherwise they could merge with
  // the first wake and leave one dispatch instead of two.
  ASSERT_TRUE(core.AwaitDispatchesStarted(1));

  reporter->Wake();
  reporter->Wake();
  reporter->Wake();
  core.ReleaseDispatches();
  // Four wakes give two dispatches: the held one, and one for the three that came meanwhile.
  ASSERT_TRUE(AwaitFinished(2));

  // Stopping wakes the loop once more, but it leaves without dispatching.
  kernel::DeleteObject(reporter);
  reporter = nullptr;
  EXPECT_EQ(core.DispatchesStarted(), 2);
  EXPECT_EQ(core.DispatchesFinished(), 2);
}

TEST_F(ResumeReporterTest, StuckReporterIsTerminatedAndReleasesTheInterruptLock) {
  reporter = kernel::NewObject<ResumeReporter>(device.get());
  core.HoldDispatches();
  reporter->Wake();
  ASSERT_TRUE(core.AwaitDispatchesStarted(1));

  EXPECT_FALSE(reporter->WaitForExit(20));
  kernel::DeleteObject(reporter);  // waits its 1000 ms, then terminates
  reporter = nullptr;
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Thread), 0);
  EXPECT_EQ(core.DispatchesFinished(), 0);

  // The terminated thread left PostInterrupts holding nothing: a dispatch on
  // this thread gets intrLock at once.
  core.ReleaseDispatches();
  // PostInterrupts dispatches on this thread, which would wait for ever in RunDispatch had the
  // hold not been lifted first.
  EXPECT_TRUE(device->PostInterrupts(IrqRx));
  EXPECT_EQ(core.DispatchesFinished(), 1);
  // One entry, because the terminated dispatch ended before it took bits.
  EXPECT_EQ(core.TakenBits(), std::vector<DWORD>{IrqRx});
}

TEST_F(ResumeReporterTest, ReporterWithoutEventEndsAtOnce) {
  host::FailNthCreation(host::ResourceKind::Event, 1);
  reporter = kernel::NewObject<ResumeReporter>(device.get());
  ASSERT_NE(reporter, nullptr);
  EXPECT_FALSE(reporter->HasWakeEvent());
  EXPECT_FALSE(reporter->Wake());
  EXPECT_TRUE(reporter->WaitForExit(kBoundMs));
  EXPECT_EQ(reporter->ExitCode(), 0u);
  EXPECT_EQ(core.DispatchesStarted(), 0);
}

}  // namespace
