/*
 * Exercises the kernel lock: a thread may enter it repeatedly but must leave as often before
 * another gets in, and a lock counts as a live resource between initialise and delete.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "kernel_test_support.h"
#include "platform/host/resources.h"

namespace {

using kernel_test::JoinThread;
using kernel_test::StartThread;

TEST(Lock, HolderReentersWhileAnotherThreadIsKeptOut) {
  kernel::Lock lock;
  kernel::InitialiseLock(&lock);
  kernel::EnterLock(&lock);
  kernel::EnterLock(&lock);

  std::atomic<bool> otherInside{false};
  HANDLE other = StartThread([&] {
    kernel::EnterLock(&lock);
    otherInside = true;
    kernel::LeaveLock(&lock);
    return DWORD{0};
  });
  ASSERT_NE(other, nullptr);

  // One leave of two entries: the lock is still held.
  kernel::LeaveLock(&lock);
  // A thread handle is signalled when its thread ends, so a timeout means the other thread is
  // still blocked.
  EXPECT_EQ(kernel::WaitForObject(other, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(otherInside);

  kernel::LeaveLock(&lock);
  EXPECT_TRUE(JoinThread(other));
  EXPECT_TRUE(otherInside);
  kernel::DeleteLock(&lock);
}

TEST(Lock, IsCountedAndNeverFailed) {
  const long before = host::LiveResources(host::ResourceKind::Lock);
  // Asks for the next lock creation to fail; the count still rising by one shows that the request
  // has no effect on locks.
  host::FailNthCreation(host::ResourceKind::Lock, 1);
  kernel::Lock lock;
  kernel::InitialiseLock(&lock);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Lock), before + 1);
  kernel::EnterLock(&lock);
  kernel::LeaveLock(&lock);
  kernel::DeleteLock(&lock);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Lock), before);
  host::ClearFailureInjection();
}

}  // namespace
