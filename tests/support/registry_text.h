// Registry text for the ports the tests build hosts from: the standard PC
// placement of COM1 and COM2, the variant's handler, and the keys around
// them, as the host reads them from a file.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace test_support {

// COM1 at 3F8 on IRQ 4, COM2 at 2F8 on IRQ 3, each with its system interrupt.
struct Placement {
  DWORD ioBase;
  DWORD irq;
  DWORD sysIntr;
};
inline Placement StandardPlacement(int index) {
  return index == 1 ? Placement{0x3F8, 4, 0x14} : Placement{0x2F8, 3, 0x13};
}

inline std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
  return text;
}

inline std::string DwordValue(const char* name, DWORD value) {
  return std::string("\"") + name + "\"=dword:" + Hex(value) + "\n";
}

// "IoBase", "Irq" and "SysIntr" of COMn at its standard place.
inline std::string StandardPlacementValues(int index) {
  const Placement at = StandardPlacement(index);
  return DwordValue("IoBase", at.ioBase) + DwordValue("Irq", at.irq) + DwordValue("SysIntr", at.sysIntr);
}

// The variant's handler, named in its device key.
inline const char kSharedIsrHandlerValues[] = "\"IsrDll\"=\"isr16550.dll\"\n\"IsrHandler\"=\"ISRHandler\"\n";

inline std::string DeviceKeyHeader(int index) {
  return "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial" + std::to_string(index) + "]\n";
}
inline std::string HostKeyHeader(int index) {
  return "[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM" + std::to_string(index) + "]\n";
}

// One port's device key and host key, built value by value. The device key
// Serial<key> starts with "Prefix", "Index" and "DeviceArrayIndex" (the
// index); the host key is Host\Ports\<prefix><index>. A value set again keeps
// its place and takes the new setting, so a port differs from the usual one
// in the values it names.
class PortKeys {
 public:
  explicit PortKeys(int index) : PortKeys(index, "COM", index) {}
  PortKeys(int key, std::string prefix, int index) : key_(key), prefix_(std::move(prefix)), index_(index) {
    DeviceText("Prefix", prefix_);
    Device("Index", static_cast<DWORD>(index));
    Device("DeviceArrayIndex", static_cast<DWORD>(index));
  }

  PortKeys& Device(const std::string& name, DWORD value) { return Set(device_, name, "dword:" + Hex(value)); }
  PortKeys& DeviceText(const std::string& name, const std::string& text) {
    return Set(device_, name, "\"" + text + "\"");
  }
  PortKeys& Host(const std::string& name, DWORD value) { return Set(host_, name, "dword:" + Hex(value)); }
  PortKeys& HostText(const std::string& name, const std::string& text) { return Set(host_, name, "\"" + text + "\""); }

  // "IoBase", "Irq" and "SysIntr".
  PortKeys& At(const Placement& at) {
    return Device("IoBase", at.ioBase).Device("Irq", at.irq).Device("SysIntr", at.sysIntr);
  }
  // COMn's standard place (COM1 or COM2).
  PortKeys& AtStandardPlace() { return At(StandardPlacement(index_)); }
  // The shared-interrupt variant: device index 0 and the handler.
  PortKeys& SharedIsr() {
    return Device("DeviceArrayIndex", 0).DeviceText("IsrDll", "isr16550.dll").DeviceText("IsrHandler", "ISRHandler");
  }
  PortKeys& Loopback() { return HostText("Line", "loopback"); }
  PortKeys& NullModemTo(const std::string& peer) { return HostText("Line", "null-modem").HostText("Peer", peer); }
  // Lines written as they stand at the end of the device key (a test's own
  // values, including ones it means to be refused).
  PortKeys& DeviceLines(const std::string& lines) {
    deviceLines_ += lines;
    return *this;
  }

  std::string Name() const { return prefix_ + std::to_string(index_); }

  std::string Text() const {
    std::string text = DeviceKeyHeader(key_);
    for (const auto& value : device_) text += "\"" + value.first + "\"=" + value.second + "\n";
    text += deviceLines_;
    text += "[HKEY_LOCAL_MACHINE\\Host\\Ports\\" + Name() + "]\n";
    for (const auto& value : host_) text += "\"" + value.first + "\"=" + value.second + "\n";
    return text;
  }

 private:
  using Values = std::vector<std::pair<std::string, std::string>>;
  PortKeys& Set(Values& values, const std::string& name, const std::string& rendered) {
    for (auto& value : values) {
      if (value.first == name) {
        value.second = rendered;
        return *this;
      }
    }
    values.emplace_back(name, rendered);
    return *this;
  }

  int key_;
  std::string prefix_;
  int index_;
  Values device_;
  Values host_;
  std::string deviceLines_;
};

// The device key of a plain COMn: "Prefix", "Index", "DeviceArrayIndex" and
// the standard placement, then the `more` values.
inline std::string PlainDeviceKeyText(int index, const std::string& more = "") {
  return DeviceKeyHeader(index) + "\"Prefix\"=\"COM\"\n" + DwordValue("Index", static_cast<DWORD>(index)) +
         DwordValue("DeviceArrayIndex", static_cast<DWORD>(index)) + StandardPlacementValues(index) + more;
}

// A plain COMn: its device key, then its host key with `hostValues`
// ("Line", "Paced", ...).
inline std::string PlainPortText(int index, const std::string& more, const std::string& hostValues) {
  return PlainDeviceKeyText(index, more) + HostKeyHeader(index) + hostValues;
}

}  // namespace test_support
