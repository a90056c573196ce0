/*
 * Gives the host side access to the in-memory registry by key path, to fill, change, query and
 * dump it. A file becomes text, the text a list of entries, and the entries changes to the shared
 * tree. Each function that touches the tree holds its mutex for the whole operation and calls only
 * the tree's Locked methods. The mutex is not recursive, so these functions must not call one
 * another while holding it. Typed reads share one lookup that hands out a copy.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/host/registry.h"
#include "platform/host/registry_file.h"
#include "platform/host/registry_tree.h"
#include "platform/host/wide_text.h"

namespace host {
namespace {

// Answers a copy, so callers can inspect the value after the lock is gone. A missing key and a
// missing value look the same.
std::optional<RegistryValue> ReadValue(const std::string& keyPath, const std::string& name) {
  RegistryTree& tree = Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  std::shared_ptr<KeyNode> node = tree.FindLocked(tree.root, SplitKeyPath(keyPath, true));
  if (!node) return std::nullopt;
  // The map is keyed by folded name, so the lookup must fold too; "Irq" and "IRQ" find the same
  // value.
  auto found = node->values.find(FoldCase(name));
  if (found == node->values.end()) return std::nullopt;
  return found->second;
}

}  // namespace

bool LoadRegistryText(const std::string& text, const std::string& sourceName, std::string* error) {
  std::vector<RegistryFileEntry> entries;
  // Parsed into a local list before the lock is taken, so a text with an error leaves the tree
  // untouched.
  if (!ParseRegistryText(text, sourceName, &entries, error)) return false;
  RegistryTree& tree = Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  // Applied in file order under one lock, so other users of the mutex never see a half-loaded
  // text. Nothing is cleared first: the entries add to what the tree holds.
  for (const RegistryFileEntry& entry : entries) {
    if (entry.hasValue) {
      tree.SetValueLocked(entry.key, entry.value);
    } else {
      tree.CreateLocked(entry.key);
    }
  }
  return true;
}

// Writes *text only on success; error may be null.
bool ReadRegistryFile(const std::string& path, std::string* text, std::string* error) {
  auto fail = [&](const std::string& reason) {
    if (error != nullptr) *error = path + ": " + reason;
    return false;
  };
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
  // Checked before opening: a directory can open without an error, and opening a FIFO could block.
  // stat follows links, so a link to a regular file passes.
  if (!S_ISREG(status.st_mode)) return fail("not a registry file (not a regular file)");
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(std::string("cannot be read: ") + std::strerror(errno));
  // Not `stream << file.rdbuf()`: that fails on a file with nothing in it.
  std::string read((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return fail("cannot be read");
  *text = std::move(read);
  return true;
}

bool LoadRegistryFile(const std::string& path, std::string* error) {
  std::string text;
  if (!ReadRegistryFile(path, &text, error)) return false;
  return LoadRegistryText(text, path, error);
}

// The root prefix is optional: "HKEY_LOCAL_MACHINE\Drivers\A" and "Drivers\A" name the same key.
void CreateRegistryKey(const std::string& keyPath) {
  RegistryTree& tree = Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  tree.CreateLocked(SplitKeyPath(keyPath, true));
}

void SetRegistryDword(const std::string& keyPath, const std::string& name, DWORD value) {
  RegistryValue entry;
  entry.name = name;
  entry.type = REG_DWORD;
  entry.number = value;
  RegistryTree& tree = Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  tree.SetValueLocked(SplitKeyPath(keyPath, true), entry);
}

void SetRegistryString(const std::string& keyPath, const std::string& name, const std::string& value) {
  RegistryValue entry;
  entry.name = name;
  entry.type = REG_SZ;
  entry.text = value;
  RegistryTree& tree = Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  tree.SetValueLocked(SplitKeyPath(keyPath, true), entry);
}

bool DeleteRegistryKey(const std::string& keyPath) {
  RegistryTree& tree = Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  return tree.DeleteLocked(SplitKeyPath(keyPath, true));
}

// False when either the key or the value is missing. The key itself stays, even when its last
// value goes.
bool DeleteRegistryValue(const std::string& keyPath, const std::string& name) {
  RegistryTree& tree = Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  std::shared_ptr<KeyNode> node = tree.FindLocked(tree.root, SplitKeyPath(keyPath, true));
  return node && node->values.erase(FoldCase(name)) != 0;
}

void ClearRegistry() {
  RegistryTree& tree = Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  tree.ClearLocked();
}

bool RegistryKeyExists(const std::string& keyPath) {
  RegistryTree& tree = Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  return tree.FindLocked(tree.root, SplitKeyPath(keyPath, true)) != nullptr;
}

std::optional<DWORD> ReadRegistryType(const std::string& keyPath, const std::string& name) {
  std::optional<RegistryValue> value = ReadValue(keyPath, name);
  if (!value) return std::nullopt;
  return value->type;
}

// Nothing is converted: a REG_SZ "5" answers nullopt, just like a missing value. ReadRegistryType
// tells the two apart.
std::optional<DWORD> ReadRegistryDword(const std::string& keyPath, const std::string& name) {
  std::optional<RegistryValue> value = ReadValue(keyPath, name);
  if (!value || value->type != REG_DWORD) return std::nullopt;
  return value->number;
}

std::optional<std::string> ReadRegistryString(const std::string& keyPath, const std::string& name) {
  std::optional<RegistryValue> value = ReadValue(keyPath, name);
  if (!value || value->type != REG_SZ) return std::nullopt;
  return value->text;
}

// Names come in order of their folded form but spelled as first written. An unknown key gives the
// same empty list as a key without subkeys.
std::vector<std::string> ListRegistrySubkeys(const std::string& keyPath) {
  std::vector<std::string> names;
  RegistryTree& tree = Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  std::shared_ptr<KeyNode> node = tree.FindLocked(tree.root, SplitKeyPath(keyPath, true));
  if (!node) return names;
  for (const auto& subkey : node->subkeys) names.push_back(subkey.second->name);
  return names;
}

std::string DumpRegistry() {
  RegistryTree& tree = Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  return FormatRegistry(*tree.root);
}

}  // namespace host
