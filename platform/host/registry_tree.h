// The in-memory registry under HKEY_LOCAL_MACHINE and its open key handles.
// One mutex guards the whole tree and the handle table; it is a leaf lock:
// nothing is called with it held that could take another lock of the host.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/types.h"

namespace host {

struct RegistryValue {
  std::string name;  // as first written
  DWORD type = REG_DWORD;
  DWORD number = 0;  // REG_DWORD
  std::string text;  // REG_SZ, UTF-8
};

struct KeyNode {
  std::string name;  // as first written
  // Set when the key is deleted while handles to it may still be open.
  bool deleted = false;
  std::map<std::string, std::shared_ptr<KeyNode>> subkeys;  // by folded name
  std::map<std::string, RegistryValue> values;              // by folded name
};

using KeyPath = std::vector<std::string>;

// Splits at backslashes, dropping empty parts; a leading
// "HKEY_LOCAL_MACHINE" part is dropped when hklmPrefixAllowed.
KeyPath SplitKeyPath(const std::string& path, bool hklmPrefixAllowed);

struct RegistryTree {
  std::mutex mutex;
  std::shared_ptr<KeyNode> root = std::make_shared<KeyNode>();  // guarded by mutex
  std::unordered_map<std::uintptr_t, std::shared_ptr<KeyNode>> openKeys;  // guarded by mutex

  // All expect mutex held.
  std::shared_ptr<KeyNode> FindLocked(const std::shared_ptr<KeyNode>& from, const KeyPath& path) const;
  std::shared_ptr<KeyNode> CreateLocked(const KeyPath& path);
  // HKEY_LOCAL_MACHINE or an open key; null for anything else.
  std::shared_ptr<KeyNode> NodeOfHandleLocked(HKEY key) const;
  void SetValueLocked(const KeyPath& path, const RegistryValue& value);
  // Handles still open on a deleted key answer that it is gone.
  bool DeleteLocked(const KeyPath& path);
  void ClearLocked();
};

// Never destroyed, so that handles may be closed while the process exits.
RegistryTree& Registry();

}  // namespace host
