// The host side of the registry: what the device manager, the tools and the
// tests use to build the tree the driver reads. Key paths are relative to
// HKEY_LOCAL_MACHINE (a leading "HKEY_LOCAL_MACHINE\" is accepted), separated
// by backslashes and compared without regard to case. Texts are UTF-8.
//
// Registry files are in the platform's text format:
//   ; a comment
//   [HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Serial1]
//   "Irq"=dword:4
//   "IsrDll"="isr16550.dll"
// In quoted texts \\ stands for a backslash and \" for a quote; any other
// backslash is kept as it stands. A file with any error is refused whole.
// Files come from users and other programs, so their size is bounded where
// it costs: a line, a key's depth, a name and a text (a dump of what loaded
// stays within them).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace host {

constexpr std::size_t kMaxRegistryLineBytes = 16384;
constexpr std::size_t kMaxRegistryKeyDepth = 32;    // levels below HKEY_LOCAL_MACHINE
constexpr std::size_t kMaxRegistryNameBytes = 255;  // of a key or a value
constexpr std::size_t kMaxRegistryTextBytes = 4095;

// The whole text of a registry file. False with *error "path: reason" when
// it is not a regular file (a pipe or a device would be read without end)
// or cannot be read; an empty file is an empty text.
bool ReadRegistryFile(const std::string& path, std::string* text, std::string* error);
// On failure nothing is loaded and *error (if given) says "file:line: reason",
// or "file: reason" as ReadRegistryFile does.
bool LoadRegistryFile(const std::string& path, std::string* error);
bool LoadRegistryText(const std::string& text, const std::string& sourceName, std::string* error);

void CreateRegistryKey(const std::string& keyPath);
// Create the key when missing; replace a value of the same name.
void SetRegistryDword(const std::string& keyPath, const std::string& name, DWORD value);
void SetRegistryString(const std::string& keyPath, const std::string& name, const std::string& value);
// Deletes the key with everything below it; false when there is none.
bool DeleteRegistryKey(const std::string& keyPath);
bool DeleteRegistryValue(const std::string& keyPath, const std::string& name);
// Removes every key and value.
void ClearRegistry();

bool RegistryKeyExists(const std::string& keyPath);
// REG_DWORD or REG_SZ; empty when the value is missing.
std::optional<DWORD> ReadRegistryType(const std::string& keyPath, const std::string& name);
// Empty when the value is missing or of the other type.
std::optional<DWORD> ReadRegistryDword(const std::string& keyPath, const std::string& name);
std::optional<std::string> ReadRegistryString(const std::string& keyPath, const std::string& name);
// Names of the direct subkeys, in case-folded order.
std::vector<std::string> ListRegistrySubkeys(const std::string& keyPath);

// The whole tree in the file format; loading it again rebuilds the tree.
std::string DumpRegistry();

}  // namespace host
