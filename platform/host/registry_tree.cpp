/*
 * Resolves registry paths to key nodes in a tree whose maps are indexed by case-folded name, while
 * the nodes keep the spelling first written. Paths are first split into parts, then walked from
 * the root or from an open key's node. Nodes are shared, so one that has been unlinked lives on
 * while a handle refers to it, and its deleted flag is what tells lookups that it is gone.
 */
#include "platform/host/registry_tree.h"

#include "platform/host/wide_text.h"

namespace host {
namespace {

// Flags the whole subtree, since a handle may be open on any descendant and not just on the key
// being removed.
void MarkDeleted(KeyNode& node) {
  node.deleted = true;
  for (auto& subkey : node.subkeys) MarkDeleted(*subkey.second);
}

}  // namespace

KeyPath SplitKeyPath(const std::string& path, bool hklmPrefixAllowed) {
  KeyPath parts;
  std::size_t start = 0;
  // Ends once start passes the size: "A\\B" with a doubled backslash gives A and B, an empty path
  // gives no parts.
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (hklmPrefixAllowed && !parts.empty() && FoldCase(parts.front()) == "hkey_local_machine") {
    parts.erase(parts.begin());
  }
  return parts;
}

std::shared_ptr<KeyNode> RegistryTree::FindLocked(const std::shared_ptr<KeyNode>& from, const KeyPath& path) const {
  std::shared_ptr<KeyNode> node = from;
  for (const std::string& part : path) {
    // A null start is allowed and finds nothing; an empty path yields the start node itself unless
    // it is deleted.
    if (!node || node->deleted) return nullptr;
    auto found = node->subkeys.find(FoldCase(part));
    if (found == node->subkeys.end()) return nullptr;
    node = found->second;
  }
  if (node && node->deleted) return nullptr;
  return node;
}

std::shared_ptr<KeyNode> RegistryTree::CreateLocked(const KeyPath& path) {
  std::shared_ptr<KeyNode> node = root;
  for (const std::string& part : path) {
    // The reference is to the map's own slot, so filling it links the new key into its parent.
    std::shared_ptr<KeyNode>& child = node->subkeys[FoldCase(part)];
    if (!child) {
      child = std::make_shared<KeyNode>();
      child->name = part;
    }
    node = child;
  }
  return node;
}

std::shared_ptr<KeyNode> RegistryTree::NodeOfHandleLocked(HKEY key) const {
  if (key == HKEY_LOCAL_MACHINE) return root;
  auto found = openKeys.find(reinterpret_cast<std::uintptr_t>(key));
  if (found == openKeys.end()) return nullptr;
  return found->second;
}

void RegistryTree::SetValueLocked(const KeyPath& path, const RegistryValue& value) {
  std::shared_ptr<KeyNode> node = CreateLocked(path);
  auto inserted = node->values.emplace(FoldCase(value.name), value);
  if (!inserted.second) {
    // Overwriting replaces type and data but keeps the name's first spelling.
    const std::string firstName = inserted.first->second.name;
    inserted.first->second = value;
    inserted.first->second.name = firstName;
  }
}

bool RegistryTree::DeleteLocked(const KeyPath& path) {
  if (path.empty()) return false;
  const KeyPath parentPath(path.begin(), path.end() - 1);
  std::shared_ptr<KeyNode> parent = FindLocked(root, parentPath);
  if (!parent) return false;
  auto found = parent->subkeys.find(FoldCase(path.back()));
  if (found == parent->subkeys.end()) return false;
  // Must precede the erase, which may drop the last reference to the node.
  MarkDeleted(*found->second);
  parent->subkeys.erase(found);
  return true;
}

void RegistryTree::ClearLocked() {
  // Handles into the old tree stay in openKeys and now see deleted nodes.
  MarkDeleted(*root);
  root = std::make_shared<KeyNode>();
}

RegistryTree& Registry() {
  static RegistryTree* const tree = new RegistryTree;
  return *tree;
}

}  // namespace host
