// The I/O-window and interrupt descriptions, read from these values of the
// device key (the example registry files use the same names):
//   "IoBase"        dword  base of the first I/O window; absent: no window
//   "IoLen"         dword  its length in bytes; default 8
//   "BusNumber"     dword  default 0
//   "InterfaceType" dword  default 1 (Isa); the driver reads the active key's
//                          value of the same name itself
//   "Irq"           dword  required for the interrupt description
//   "SysIntr"       dword  required for the interrupt description
//   "IsrDll"        text   installable handler library; default empty
//   "IsrHandler"    text   its entry name; default empty
// A description is written only when it was read whole.
#include <cstring>
#include <optional>

#include "platform/host/registry_status.h"
#include "platform/host/registry_tree.h"
#include "platform/host/wide_text.h"
#include "platform/kernel.h"

namespace kernel {
namespace {

constexpr DWORD kDefaultIoLength = 8;
constexpr DWORD kDefaultBusNumber = 0;
constexpr DWORD kDefaultInterfaceType = Isa;

// Reads values from one key node; the tree's mutex is held throughout.
class ValueReader {
 public:
  explicit ValueReader(const host::KeyNode& node) : node_(node) {}

  std::optional<DWORD> Dword(const char* name) {
    const host::RegistryValue* value = Find(name);
    if (value == nullptr) return std::nullopt;
    if (value->type != REG_DWORD) {
      status_ = host::kRegistryInvalidData;
      return std::nullopt;
    }
    return value->number;
  }

  // Copies the text with its terminator into a fixed field; empty when absent.
  void Text(const char* name, WCHAR16 (&field)[kDeviceNameChars]) {
    field[0] = u'\0';
    const host::RegistryValue* value = Find(name);
    if (value == nullptr) return;
    if (value->type != REG_SZ) {
      status_ = host::kRegistryInvalidData;
      return;
    }
    const std::u16string text = host::Utf8ToUtf16(value->text);
    if (text.size() >= kDeviceNameChars) {
      status_ = ERROR_MORE_DATA;
      return;
    }
    std::copy(text.begin(), text.end(), field);
    field[text.size()] = u'\0';
  }

  void Require(const std::optional<DWORD>& value) {
    if (!value && status_ == ERROR_SUCCESS) status_ = ERROR_FILE_NOT_FOUND;
  }

  DWORD status() const { return static_cast<DWORD>(status_); }

 private:
  const host::RegistryValue* Find(const char* name) const {
    auto found = node_.values.find(host::FoldCase(name));
    return found == node_.values.end() ? nullptr : &found->second;
  }

  const host::KeyNode& node_;
  LONG status_ = ERROR_SUCCESS;
};

// Expects the tree's mutex held; null with *status set when the key is unusable.
std::shared_ptr<host::KeyNode> UsableKeyLocked(host::RegistryTree& tree, HKEY key, DWORD* status) {
  std::shared_ptr<host::KeyNode> node = tree.NodeOfHandleLocked(key);
  if (!node) {
    *status = static_cast<DWORD>(host::kRegistryInvalidHandle);
  } else if (node->deleted) {
    *status = static_cast<DWORD>(host::kRegistryKeyDeleted);
    node.reset();
  }
  return node;
}

}  // namespace

DWORD ReadIoWindowDescription(HKEY key, DDKWINDOWINFO* info) {
  if (info == nullptr || info->cbSize != sizeof(DDKWINDOWINFO)) return ERROR_INVALID_PARAMETER;
  host::RegistryTree& tree = host::Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  DWORD status = ERROR_SUCCESS;
  std::shared_ptr<host::KeyNode> node = UsableKeyLocked(tree, key, &status);
  if (!node) return status;

  ValueReader reader(*node);
  DDKWINDOWINFO read{};
  read.cbSize = sizeof(DDKWINDOWINFO);
  read.dwBusNumber = reader.Dword("BusNumber").value_or(kDefaultBusNumber);
  read.dwInterfaceType = reader.Dword("InterfaceType").value_or(kDefaultInterfaceType);
  const std::optional<DWORD> ioBase = reader.Dword("IoBase");
  const std::optional<DWORD> ioLength = reader.Dword("IoLen");
  if (ioBase) {
    read.dwNumIoWindows = 1;
    read.ioWindows[0].dwBase = *ioBase;
    read.ioWindows[0].dwLen = ioLength.value_or(kDefaultIoLength);
  }
  if (reader.status() != ERROR_SUCCESS) return reader.status();
  std::memcpy(info, &read, sizeof read);
  return ERROR_SUCCESS;
}

DWORD ReadInterruptDescription(HKEY key, DDKISRINFO* info) {
  if (info == nullptr || info->cbSize != sizeof(DDKISRINFO)) return ERROR_INVALID_PARAMETER;
  host::RegistryTree& tree = host::Registry();
  std::lock_guard<std::mutex> lock(tree.mutex);
  DWORD status = ERROR_SUCCESS;
  std::shared_ptr<host::KeyNode> node = UsableKeyLocked(tree, key, &status);
  if (!node) return status;

  ValueReader reader(*node);
  DDKISRINFO read{};
  read.cbSize = sizeof(DDKISRINFO);
  const std::optional<DWORD> irq = reader.Dword("Irq");
  const std::optional<DWORD> sysIntr = reader.Dword("SysIntr");
  reader.Require(irq);
  reader.Require(sysIntr);
  read.dwIrq = irq.value_or(0);
  read.dwSysintr = sysIntr.value_or(0);
  reader.Text("IsrDll", read.szIsrDll);
  reader.Text("IsrHandler", read.szIsrHandler);
  if (reader.status() != ERROR_SUCCESS) return reader.status();
  std::memcpy(info, &read, sizeof read);
  return ERROR_SUCCESS;
}

}  // namespace kernel
