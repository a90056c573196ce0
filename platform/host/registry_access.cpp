/*
 * Serves registry reads through key handles. Opening resolves a path to a node of the shared tree
 * and files it in openKeys under a fresh handle value; a query turns the handle back into its node
 * and copies one value out in encoded form; closing drops the openKeys entry. Each access to the
 * tree runs with its mutex held until the call returns, so lookup and copy see one state.
 */
#include <cstring>

#include "platform/host/kernel_objects.h"
#include "platform/host/registry_status.h"
#include "platform/host/registry_tree.h"
#include "platform/host/resources.h"
#include "platform/host/wide_text.h"
#include "platform/kernel.h"

namespace kernel {
namespace {

constexpr const char* kActiveKeyDeviceKeyName = "Key";

// DWORDs as 4 bytes little-endian, texts as UTF-16 with their terminator.
std::u16string::size_type EncodedSize(const host::RegistryValue& value) {
  if (value.type == REG_DWORD) return sizeof(DWORD);
  // The added unit is the terminator: "COM1" takes (4 + 1) * 2 = 10 bytes.
  return (host::Utf8ToUtf16(value.text).size() + 1) * sizeof(char16_t);
}

// Writes exactly EncodedSize(value) bytes, so the caller must have checked the room first.
void Encode(const host::RegistryValue& value, BYTE* data) {
  if (value.type == REG_DWORD) {
    // Shifting fixes the byte order whatever the host's own: 0x12345678 is stored as 78 56 34 12.
    for (unsigned i = 0; i < sizeof(DWORD); ++i) data[i] = static_cast<BYTE>(value.number >> (8 * i));
    return;
  }
  const std::u16string text = host::Utf8ToUtf16(value.text);
  std::size_t at = 0;
  // Runs one step past the last unit to write the terminator.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char16_t unit = i < text.size() ? text[i] : u'\0';
    data[at++] = static_cast<BYTE>(unit & 0xFF);
    data[at++] = static_cast<BYTE>(unit >> 8);
  }
}

// Expects the tree's mutex held.
HKEY InsertKeyLocked(host::RegistryTree& tree, std::shared_ptr<host::KeyNode> node) {
  const std::uintptr_t value = host::NextHandleValue();
  tree.openKeys.emplace(value, std::move(node));
  host::CountCreated(host::ResourceKind::Key);
  return reinterpret_cast<HKEY>(value);
}

}  // namespace

// Takes two lookups, both from the root: the active key's "Key" text names the device key, which
// is the one opened. Null stands for every failure.
HKEY OpenDeviceKey(LPCWSTR activePath) {
  if (activePath == nullptr) return nullptr;
  host::RegistryTree& tree = host::Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  std::shared_ptr<host::KeyNode> active = tree.FindLocked(tree.root, host::SplitKeyPath(host::WideToUtf8(activePath), true));
  if (!active) return nullptr;
  auto deviceKeyName = active->values.find(host::FoldCase(kActiveKeyDeviceKeyName));
  if (deviceKeyName == active->values.end() || deviceKeyName->second.type != REG_SZ) return nullptr;
  std::shared_ptr<host::KeyNode> device =
      tree.FindLocked(tree.root, host::SplitKeyPath(deviceKeyName->second.text, true));
  if (!device) return nullptr;
  if (host::ShouldFailCreation(host::ResourceKind::Key)) return nullptr;
  return InsertKeyLocked(tree, std::move(device));
}

// Options and access rights have no meaning on this host.
LONG OpenRegistryKey(HKEY root, LPCWSTR subkey, DWORD, DWORD, HKEY* result) {
  if (result == nullptr) return host::kRegistryInvalidParameter;
  *result = nullptr;
  host::RegistryTree& tree = host::Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  std::shared_ptr<host::KeyNode> from = tree.NodeOfHandleLocked(root);
  if (!from) return host::kRegistryInvalidHandle;
  // A handle shares ownership of its node, so the node can outlive its place in the tree; the flag
  // tells the two cases apart.
  if (from->deleted) return host::kRegistryKeyDeleted;
  std::shared_ptr<host::KeyNode> target = tree.FindLocked(from, host::SplitKeyPath(host::WideToUtf8(subkey), false));
  if (!target) return ERROR_FILE_NOT_FOUND;
  // Asked only after the key is found, so a missing key still answers ERROR_FILE_NOT_FOUND.
  if (host::ShouldFailCreation(host::ResourceKind::Key)) return host::kRegistryOutOfMemory;
  *result = InsertKeyLocked(tree, std::move(target));
  return ERROR_SUCCESS;
}

// A null name is the key's unnamed value. The type is not checked against
// what the caller expects, as on the platform.
LONG QueryRegistryValue(HKEY key, LPCWSTR name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  host::RegistryTree& tree = host::Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  std::shared_ptr<host::KeyNode> node = tree.NodeOfHandleLocked(key);
  if (!node) return host::kRegistryInvalidHandle;
  if (node->deleted) return host::kRegistryKeyDeleted;
  auto found = node->values.find(host::FoldCase(host::WideToUtf8(name)));
  if (found == node->values.end()) return ERROR_FILE_NOT_FOUND;
  const host::RegistryValue& value = found->second;
  const auto needed = static_cast<DWORD>(EncodedSize(value));
  if (data != nullptr && size == nullptr) return host::kRegistryInvalidParameter;
  // Set before the size check, so the caller learns the type even from ERROR_MORE_DATA or a
  // size-only query.
  if (type != nullptr) *type = value.type;
  if (data == nullptr) {
    if (size != nullptr) *size = needed;
    return ERROR_SUCCESS;
  }
  // Nothing is copied in part: a 10-byte text offered 8 bytes leaves data untouched and reports 10
  // in *size.
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  Encode(value, data);
  *size = needed;
  return ERROR_SUCCESS;
}

LONG CloseRegistryKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  host::RegistryTree& tree = host::Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  // Drops only this handle's share of the node. A second close of the same value finds no entry
  // and is not counted again.
  if (tree.openKeys.erase(reinterpret_cast<std::uintptr_t>(key)) == 0) return host::kRegistryInvalidHandle;
  host::CountReleased(host::ResourceKind::Key);
  return ERROR_SUCCESS;
}

}  // namespace kernel
