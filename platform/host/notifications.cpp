#include <cxxabi.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/host/host_kernel.h"
#include "platform/kernel.h"

namespace host {
namespace {

struct Notifications {
  std::mutex mutex;
  std::shared_ptr<const NotificationObserver> observer;  // guarded by mutex
  std::map<DWORD, unsigned long> counts;                 // guarded by mutex
};

Notifications& State() {
  static Notifications* const state = new Notifications;
  return *state;
}

std::atomic<unsigned long> threadNotificationStops{0};

}  // namespace

void SetNotificationObserver(NotificationObserver observer) {
  std::shared_ptr<const NotificationObserver> installed;
  if (observer) installed = std::make_shared<const NotificationObserver>(std::move(observer));
  Notifications& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.observer = std::move(installed);
}

unsigned long NotificationCount(DWORD event) {
  Notifications& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.counts.find(event);
  return found == state.counts.end() ? 0 : found->second;
}

unsigned long ThreadNotificationStops() { return threadNotificationStops.load(); }

}  // namespace host

namespace kernel {

// The observer runs outside the lock, so it may itself notify or replace the
// observer; a host exception never reaches the driver.
void NotifyPlatformEvent(DWORD event) {
  std::shared_ptr<const host::NotificationObserver> observer;
  {
    host::Notifications& state = host::State();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.counts[event];
    observer = state.observer;
  }
  if (!observer) return;
  try {
    (*observer)(event);
  } catch (abi::__forced_unwind&) {
    throw;  // the notifying thread is being terminated
  } catch (...) {
  }
}

BOOL StopThreadNotifications(void*) {
  host::threadNotificationStops.fetch_add(1);
  return TRUE;
}

}  // namespace kernel
