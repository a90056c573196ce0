// A fresh emulated machine and registry for one test: the device key and
// active key of one UART, with the values the host reads for the I/O-window
// and interrupt descriptions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "machine/bus_access.h"
#include "machine/bus_device.h"
#include "machine/machine.h"
#include "platform/types.h"

constexpr const char* kDeviceKeyPath = "Drivers\\BuiltIn\\Serial1";
constexpr const char* kActiveKeyPath = "Drivers\\Active\\07";
constexpr const wchar_t* kActivePath = L"Drivers\\Active\\07";
constexpr DWORD kUartIrq = 4;
constexpr DWORD kUartSysIntr = 17;
constexpr std::uint64_t kComBase = 0x3F8;

// A register window that reads 0 whatever is written to it.
class ZeroDevice : public machine::BusDevice {
 public:
  std::uint8_t Read(std::uint64_t) override { return 0; }
  void Write(std::uint64_t, std::uint8_t) override {}
};

class UartRig : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The device key with "IoBase", "IoLen", "Irq" and "SysIntr", and the
  // active key naming it; sysIntr is also mapped on the machine's IRQ.
  void WriteDeviceKeys(DWORD ioBase = kComBase, DWORD ioLength = 8, DWORD sysIntr = kUartSysIntr);
  void SetDeviceValue(const char* name, DWORD value);
  void SetActiveValue(const char* name, DWORD value);
  void DeleteDeviceValue(const char* name);

  // Every resource the platform handed out has been given back.
  void ExpectAllReleased() const;

  void StartTrace();
  std::vector<machine::BusAccess> StopTrace();
  // Reads of one I/O port or memory address since the counts were reset.
  std::uint64_t ReadsAt(machine::BusSpace space, std::uint64_t address);

  machine::Machine* machine = nullptr;
  std::vector<long> liveBefore;  // per resource kind, at SetUp
};
