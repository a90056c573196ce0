// The platform's notifications as the host receives them: each one (event 9
// when a port finds a carrier while closed) reaches a callback and a log line.
// One at a time per process: the kernel has one observer.
#pragma once

#include <functional>
#include <string>

#include "platform/types.h"

namespace devmgr {

class PlatformNotifications {
 public:
  using Callback = std::function<void(DWORD event)>;
  using LogSink = std::function<void(const std::string& line)>;

  // Both may be empty. They run on the notifying thread (a driver's thread),
  // which holds no lock of the driver's.
  PlatformNotifications(Callback callback, LogSink log);
  // No new call starts once this returns; one already under way on a
  // driver's thread may finish (its callback and sink are kept alive until
  // then). Destroyed after the ports are deactivated, nothing is under way.
  ~PlatformNotifications();
  PlatformNotifications(const PlatformNotifications&) = delete;
  PlatformNotifications& operator=(const PlatformNotifications&) = delete;
};

// "serial connection detected" for event 9; the number for any other.
std::string NotificationName(DWORD event);

}  // namespace devmgr
