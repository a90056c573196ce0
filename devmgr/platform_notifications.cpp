/*
 * Registers one kernel observer that hands each event first to the log sink and then to the
 * callback. The observer owns both functions, so it never refers back to this object.
 */
#include "devmgr/platform_notifications.h"

#include "platform/comm_records.h"
#include "platform/device_manager_services.h"

namespace devmgr {

PlatformNotifications::PlatformNotifications(Callback callback, LogSink log) {
  kernel::ObservePlatformNotifications([callback = std::move(callback), log = std::move(log)](DWORD event) {
    // Event 12, for instance, logs "platform notification 12: event 12".
    if (log) log("platform notification " + std::to_string(event) + ": " + NotificationName(event));
    if (callback) callback(event);
  });
}

PlatformNotifications::~PlatformNotifications() { kernel::ObservePlatformNotifications(nullptr); }

std::string NotificationName(DWORD event) {
  if (event == NOTIFICATION_EVENT_RS232_DETECTED) return "serial connection detected";
  return "event " + std::to_string(event);
}

}  // namespace devmgr
