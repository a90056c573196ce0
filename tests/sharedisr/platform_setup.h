// What every test of the variant prepares on the host, whichever serial core
// it links: a fresh machine and registry, the handlers, the keys of one UART,
// and a count of live resources to compare with at the end.
#pragma once

#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/types.h"

namespace sharedisr_test {

constexpr const char* kDeviceKeyPath = "Drivers\\BuiltIn\\Serial1";
constexpr const char* kActiveKeyPath = "Drivers\\Active\\07";
constexpr const wchar_t* kActivePath = L"Drivers\\Active\\07";
constexpr DWORD kIrq = 4;
constexpr DWORD kSysIntr = 17;
constexpr std::uint64_t kComBase = 0x3F8;
constexpr int kBoundMs = 5000;

// A fresh machine and an empty registry, the real handler registered, no
// failure injected.
machine::Machine& FreshPlatform();

// The device key with the I/O window ("IoBase", "IoLen") and the interrupt
// description ("Irq", "SysIntr", "IsrDll", "IsrHandler"), and the active key
// naming the device key; sysIntr is mapped on the IRQ.
void WriteDeviceKeys(machine::Machine& pc, const std::string& library, const std::string& entry, DWORD irq = kIrq);
void SetDeviceValue(const char* name, DWORD value);

std::vector<long> LiveResources();
// Every resource the platform handed out since `before` has been given back.
void ExpectAllReleased(const std::vector<long>& before);

}  // namespace sharedisr_test
