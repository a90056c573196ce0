/*
 * Pins down how auto-reset and manual-reset events behave under set, reset, pulse, timeouts and
 * bad handles. Tests with blocked threads keep one order: create the event, start the waiters,
 * poll until the host reports them as waiting, and only then signal, because an earlier pulse
 * would be lost. The waiters share an atomic release count that the test polls. The waiter object
 * lives in the test body, so its destructor joins the threads before the fixture's TearDown closes
 * the events.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kernel_test_support.h"

namespace {

using kernel_test::JoinThread;
using kernel_test::kHangBoundMs;
using kernel_test::StartThread;
using kernel_test::WaitForWaiters;
using kernel_test::WaitUntil;

// Starts `count` threads that each wait forever on the event and count their release.
class EventWaiters {
 public:
  // The threads hold this, so the object must outlive them, which is what the joins in the
  // destructor are for.
  EventWaiters(HANDLE event, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.push_back(StartThread([this, event] {
        const DWORD result = kernel::WaitForObject(event, INFINITE);
        if (result == WAIT_OBJECT_0) ++released_;
        return result;
      }));
    }
  }
  // The waits are infinite, so by now the test must have signalled the event often enough for each
  // waiter; otherwise a join runs into its 10 second limit.
  ~EventWaiters() {
    for (HANDLE thread : threads_) JoinThread(thread);
  }
  int released() const { return released_; }

 private:
  std::vector<HANDLE> threads_;
  std::atomic<int> released_{0};
};

class EventTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (HANDLE event : events_) kernel::CloseHandle(event);
  }
  // Records the handle so that TearDown closes it even when an ASSERT ends the test early.
  HANDLE Make(BOOL manualReset, BOOL initialState = FALSE) {
    HANDLE event = kernel::CreateEvent(manualReset, initialState);
    events_.push_back(event);
    return event;
  }

 private:
  std::vector<HANDLE> events_;
};

TEST_F(EventTest, AutoResetSetReleasesExactlyOneOfTwoWaiters) {
  HANDLE event = Make(FALSE);
  EventWaiters waiters(event, 2);
  ASSERT_TRUE(WaitForWaiters(event, 2));

  ASSERT_TRUE(kernel::SetEvent(event));
  ASSERT_TRUE(WaitUntil([&] { return waiters.released() == 1; }));
  // The poll above stops as soon as the count reaches 1; this check shows that the other thread is
  // still blocked.
  EXPECT_EQ(host::WaitingThreads(event), 1u);
  // The set went to the released waiter; nothing is left signalled.
  EXPECT_EQ(kernel::WaitForObject(event, 0), WAIT_TIMEOUT);

  // Besides checking the second release, this lets the remaining thread end before the destructor
  // joins it.
  kernel::SetEvent(event);
  ASSERT_TRUE(WaitUntil([&] { return waiters.released() == 2; }));
}

TEST_F(EventTest, AutoResetSetWithoutWaiterStaysUntilOneWaitTakesIt) {
  HANDLE event = Make(FALSE);
  kernel::SetEvent(event);
  // Two sets in a row collapse into one, because the event holds a state and not a count: the
  // first wait succeeds and the second times out.
  kernel::SetEvent(event);
  EXPECT_EQ(kernel::WaitForObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(kernel::WaitForObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(EventTest, ManualResetStaysSignalledUntilReset) {
  HANDLE event = Make(TRUE, TRUE);
  EXPECT_EQ(kernel::WaitForObject(event, 0), WAIT_OBJECT_0);
  // The second success shows that the first wait did not consume the signal.
  EXPECT_EQ(kernel::WaitForObject(event, 0), WAIT_OBJECT_0);
  kernel::ResetEvent(event);
  EXPECT_EQ(kernel::WaitForObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(EventTest, PulseWithoutWaiterIsLost) {
  for (BOOL manualReset : {FALSE, TRUE}) {
    HANDLE event = Make(manualReset);
    ASSERT_TRUE(kernel::PulseEvent(event));
    EXPECT_EQ(kernel::WaitForObject(event, 0), WAIT_TIMEOUT) << "manualReset " << manualReset;
  }
}

TEST_F(EventTest, PulseOnManualResetReleasesBothWaitersAndLeavesItUnsignalled) {
  HANDLE event = Make(TRUE);
  EventWaiters waiters(event, 2);
  ASSERT_TRUE(WaitForWaiters(event, 2));
  kernel::PulseEvent(event);
  ASSERT_TRUE(WaitUntil([&] { return waiters.released() == 2; }));
  EXPECT_EQ(kernel::WaitForObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(EventTest, PulseOnAutoResetReleasesOneWaiterAndLeavesItUnsignalled) {
  HANDLE event = Make(FALSE);
  EventWaiters waiters(event, 2);
  ASSERT_TRUE(WaitForWaiters(event, 2));
  kernel::PulseEvent(event);
  ASSERT_TRUE(WaitUntil([&] { return waiters.released() == 1; }));
  EXPECT_EQ(host::WaitingThreads(event), 1u);
  EXPECT_EQ(kernel::WaitForObject(event, 0), WAIT_TIMEOUT);
  // This is no check: the pulse freed one waiter, and the other needs a set before it can be
  // joined.
  kernel::SetEvent(event);
}

TEST_F(EventTest, PulseAfterSetLeavesItUnsignalled) {
  HANDLE event = Make(FALSE);
  kernel::SetEvent(event);
  // A pulse ends unsignalled, so it also wipes out the signal that the earlier set had left
  // pending.
  kernel::PulseEvent(event);
  EXPECT_EQ(kernel::WaitForObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(EventTest, WaitTimesOutWith258AndLeavesNoWaiterBehind) {
  HANDLE event = Make(FALSE);
  EXPECT_EQ(kernel::WaitForObject(event, 0), WAIT_TIMEOUT);
  // The wait before this one only polls; this one blocks for 20 ms and so could leave a waiter
  // entry behind.
  EXPECT_EQ(kernel::WaitForObject(event, 20), WAIT_TIMEOUT);
  EXPECT_EQ(host::WaitingThreads(event), 0u);
  // A set after the timeout is kept for the next wait, not given to the gone waiter.
  kernel::SetEvent(event);
  EXPECT_EQ(kernel::WaitForObject(event, kHangBoundMs), WAIT_OBJECT_0);
}

TEST(EventHandles, StaleOrBadHandlesFailCleanly) {
  HANDLE event = kernel::CreateEvent(FALSE, FALSE);
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(kernel::CloseHandle(event));

  for (HANDLE bad : {event, HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
    // Cleared in each round, so that the error must come from this CloseHandle and not from the
    // round before.
    kernel::SetLastError(0);
    EXPECT_FALSE(kernel::CloseHandle(bad));
    EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(kernel::SetEvent(bad));
    EXPECT_FALSE(kernel::PulseEvent(bad));
    EXPECT_FALSE(kernel::ResetEvent(bad));
    EXPECT_EQ(kernel::WaitForObject(bad, 0), WAIT_FAILED);
  }
}

TEST(EventHandles, NewEventNeverReusesAClosedHandle) {
  HANDLE first = kernel::CreateEvent(FALSE, FALSE);
  kernel::CloseHandle(first);
  // Created signalled on purpose: if the old handle reached this event, the wait on it would
  // succeed instead of failing.
  HANDLE second = kernel::CreateEvent(FALSE, TRUE);
  EXPECT_NE(first, second);
  EXPECT_EQ(kernel::WaitForObject(first, 0), WAIT_FAILED);
  kernel::CloseHandle(second);
}

}  // namespace
