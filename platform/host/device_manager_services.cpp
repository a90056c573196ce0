// The device manager's platform services on this host: its registry tree and
// its notification observer.
#include "platform/device_manager_services.h"

#include "platform/host/host_kernel.h"
#include "platform/host/registry.h"

namespace kernel {

// Passes each registry and observer call straight on to its host counterpart, with no check, lock
// or state of its own, so results and failures are those of the host.
bool RegistryKeyExists(const std::string& keyPath) { return host::RegistryKeyExists(keyPath); }

std::optional<std::string> ReadRegistryText(const std::string& keyPath, const std::string& name) {
  return host::ReadRegistryString(keyPath, name);
}

std::optional<DWORD> ReadRegistryNumber(const std::string& keyPath, const std::string& name) {
  return host::ReadRegistryDword(keyPath, name);
}

void WriteRegistryText(const std::string& keyPath, const std::string& name, const std::string& value) {
  host::SetRegistryString(keyPath, name, value);
}

// The host:: prefix is essential: the function has the same name in both namespaces, and without
// it this would call itself without end.
bool DeleteRegistryKey(const std::string& keyPath) { return host::DeleteRegistryKey(keyPath); }

void ObservePlatformNotifications(NotificationObserver observer) { host::SetNotificationObserver(std::move(observer)); }

}  // namespace kernel
