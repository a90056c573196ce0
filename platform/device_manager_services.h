// What the platform gives its device manager beyond the kernel services of
// kernel.h: the registry kept by path (the active keys it makes and removes,
// the device keys it reads), and the observer of platform notifications.
// Key paths are under HKEY_LOCAL_MACHINE, in UTF-8, as "Drivers\Active\01".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/types.h"

namespace kernel {

bool RegistryKeyExists(const std::string& keyPath);
std::optional<std::string> ReadRegistryText(const std::string& keyPath, const std::string& name);
std::optional<DWORD> ReadRegistryNumber(const std::string& keyPath, const std::string& name);
// Creates the key (and the keys above it) when missing.
void WriteRegistryText(const std::string& keyPath, const std::string& name, const std::string& value);
// The key and everything below it; false when there was none.
bool DeleteRegistryKey(const std::string& keyPath);

// Called for every NotifyPlatformEvent, on the notifying thread, with no lock
// of the kernel services held; an empty function removes the observer. One
// observer per process.
using NotificationObserver = std::function<void(DWORD event)>;
void ObservePlatformNotifications(NotificationObserver observer);

}  // namespace kernel
