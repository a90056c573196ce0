/*
 * Checks that platform notifications are counted per event number and passed to an installed
 * observer, and that requests to stop thread notifications are counted.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/host/host_kernel.h"
#include "platform/kernel.h"

namespace {

constexpr DWORD kRs232Detected = 9;

TEST(Notifications, AreCountedPerEventAndSeenByTheObserver) {
  std::vector<DWORD> seen;
  host::SetNotificationObserver([&](DWORD event) { seen.push_back(event); });
  const unsigned long before = host::NotificationCount(kRs232Detected);
  const unsigned long otherBefore = host::NotificationCount(3);
  kernel::NotifyPlatformEvent(kRs232Detected);
  kernel::NotifyPlatformEvent(kRs232Detected);
  EXPECT_EQ(host::NotificationCount(kRs232Detected), before + 2);
  EXPECT_EQ(host::NotificationCount(3), otherBefore);
  EXPECT_EQ(seen, (std::vector<DWORD>{kRs232Detected, kRs232Detected}));

  // The observer refers to the local vector, so it has to be removed before the test returns.
  // Removal ends the calls but not the counting, which goes on from 2 to 3.
  host::SetNotificationObserver(nullptr);
  kernel::NotifyPlatformEvent(kRs232Detected);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(host::NotificationCount(kRs232Detected), before + 3);
}

TEST(Notifications, StopThreadNotificationsIsRecorded) {
  const unsigned long before = host::ThreadNotificationStops();
  EXPECT_TRUE(kernel::StopThreadNotifications(nullptr));
  EXPECT_EQ(host::ThreadNotificationStops(), before + 1);
}

}  // namespace
