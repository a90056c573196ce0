#include "devmgr/platform_notifications.h"

#include "platform/comm_records.h"
#include "platform/host/host_kernel.h"

namespace devmgr {

PlatformNotifications::PlatformNotifications(Callback callback, LogSink log) {
  host::SetNotificationObserver([callback = std::move(callback), log = std::move(log)](DWORD event) {
    if (log) log("platform notification " + std::to_string(event) + ": " + NotificationName(event));
    if (callback) callback(event);
  });
}

PlatformNotifications::~PlatformNotifications() { host::SetNotificationObserver(nullptr); }

std::string NotificationName(DWORD event) {
  if (event == NOTIFICATION_EVENT_RS232_DETECTED) return "serial connection detected";
  return "event " + std::to_string(event);
}

}  // namespace devmgr
