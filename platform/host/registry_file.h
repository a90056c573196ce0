// Parsing and writing of registry files (the format is described in
// platform/host/registry.h).
#pragma once

#include <string>
#include <vector>

#include "platform/host/registry_tree.h"

namespace host {

struct RegistryFileEntry {
  KeyPath key;
  bool hasValue = false;  // false: the entry only creates the key
  RegistryValue value;
};

// Parses all of text, or nothing: on failure *error is "source:line: reason".
bool ParseRegistryText(const std::string& text, const std::string& sourceName, std::vector<RegistryFileEntry>* entries,
                       std::string* error);

// Expects the tree's mutex held.
std::string FormatRegistry(const KeyNode& root);

}  // namespace host
