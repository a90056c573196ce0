// Registry text for the ports the tests build hosts from: the standard PC
// placement of COM1 and COM2, the variant's handler, and the keys around
// them, as the host reads them from a file.
#pragma once

#include <cstdio>
#include <string>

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
