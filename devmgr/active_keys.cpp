/*
 * Reads a port's prefix and index from its device key, and manages the numbered key under
 * Drivers\Active whose path the driver's init receives. Activation reads the naming first, then
 * creates the key, and deletes it if init fails; deactivation deletes it after deinit.
 */
#include "devmgr/active_keys.h"

#include <atomic>
#include <cstdio>
#include <cwctype>

#include "devmgr/wide_names.h"
#include "platform/device_manager_services.h"
#include "platform/kernel.h"

namespace devmgr {

namespace {

constexpr char kActiveRoot[] = "Drivers\\Active";
constexpr DWORD kHighestIndex = 9;
constexpr std::size_t kPrefixChars = 3;

// Active keys are numbered for the whole process, as every device manager
// shares the one registry.
std::atomic<unsigned> nextActiveNumber{1};

bool IsPrefix(const std::wstring& prefix) {
  if (prefix.size() != kPrefixChars) return false;
  for (wchar_t c : prefix) {
    if (!std::iswalpha(c)) return false;
  }
  return true;
}

}  // namespace

BOOL ReadPortNaming(const std::wstring& deviceKeyPath, PortNaming* naming) {
  const std::string key = WideToUtf8(deviceKeyPath);
  if (!kernel::RegistryKeyExists(key)) {
    kernel::SetLastError(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    return FALSE;
  }
  std::optional<std::string> prefix = kernel::ReadRegistryText(key, "Prefix");
  std::optional<DWORD> index = kernel::ReadRegistryNumber(key, "Index");
  // Presence is tested before the index is dereferenced; 9 passes and 10 fails, which keeps port
  // names to one digit.
  if (!prefix || !index || *index > kHighestIndex || !IsPrefix(Utf8ToWide(*prefix))) {
    kernel::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Written only once both values have passed, so a failed read leaves the caller's record as it
  // was.
  naming->prefix = Utf8ToWide(*prefix);
  naming->index = *index;
  return TRUE;
}

std::wstring CreateActiveKey(const std::wstring& deviceKeyPath, const std::wstring& portName) {
  // Concurrent callers draw different numbers, and a key already there is skipped. The width is a
  // minimum: 1 gives 01 and 100 gives 100.
  for (;;) {
    char number[16];
    std::snprintf(number, sizeof number, "%02u", nextActiveNumber.fetch_add(1));
    const std::string path = std::string(kActiveRoot) + "\\" + number;
    if (kernel::RegistryKeyExists(path)) continue;
    kernel::WriteRegistryText(path, "Key", WideToUtf8(deviceKeyPath));
    kernel::WriteRegistryText(path, "Name", WideToUtf8(portName));
    return Utf8ToWide(path);
  }
}

void DeleteActiveKey(const std::wstring& activeKeyPath) {
  if (!activeKeyPath.empty()) kernel::DeleteRegistryKey(WideToUtf8(activeKeyPath));
}

}  // namespace devmgr
