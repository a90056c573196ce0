/*
 * Puts the host into a known state for each test and checks that a test gives back what it took.
 * FreshPlatform resets the machine and registry, WriteDeviceKeys then describes one UART on that
 * machine, and LiveResources and ExpectAllReleased compare resource counts.
 */
#include "tests/sharedisr/platform_setup.h"

#include <gtest/gtest.h>

#include "isr/uart_isr.h"
#include "platform/host/host_machine.h"
#include "platform/host/registry.h"
#include "platform/host/resources.h"

namespace sharedisr_test {

machine::Machine& FreshPlatform() {
  host::ClearFailureInjection();
  host::ClearRegistry();
  machine::Machine& pc = host::InstallFreshMachine();
  isr::RegisterUartHandler();
  return pc;
}

void WriteDeviceKeys(machine::Machine& pc, const std::string& library, const std::string& entry, DWORD irq) {
  host::SetRegistryString(kActiveKeyPath, "Key", kDeviceKeyPath);
  host::SetRegistryDword(kDeviceKeyPath, "IoBase", static_cast<DWORD>(kComBase));
  host::SetRegistryDword(kDeviceKeyPath, "IoLen", 8);
  host::SetRegistryDword(kDeviceKeyPath, "Irq", irq);
  host::SetRegistryDword(kDeviceKeyPath, "SysIntr", kSysIntr);
  host::SetRegistryString(kDeviceKeyPath, "IsrDll", library);
  host::SetRegistryString(kDeviceKeyPath, "IsrHandler", entry);
  // The keys only describe the interrupt; this mapping is what ties kSysIntr to the IRQ on the
  // machine itself.
  pc.Interrupts().MapSystemInterrupt(kSysIntr, irq);
}

void SetDeviceValue(const char* name, DWORD value) { host::SetRegistryDword(kDeviceKeyPath, name, value); }

std::vector<long> LiveResources() {
  std::vector<long> live;
  for (int kind = 0; kind < static_cast<int>(host::ResourceKind::kCount); ++kind) {
    // The index equals the ResourceKind value, which lets two snapshots be compared position by
    // position.
    live.push_back(host::LiveResources(static_cast<host::ResourceKind>(kind)));
  }
  return live;
}

void ExpectAllReleased(const std::vector<long>& before) {
  const std::vector<long> now = LiveResources();
  for (int kind = 0; kind < static_cast<int>(host::ResourceKind::kCount); ++kind) {
    // Equality is required, so a count below the snapshot fails just as a leak does.
    EXPECT_EQ(now[kind], before[kind]) << host::ResourceKindName(static_cast<host::ResourceKind>(kind));
  }
}

}  // namespace sharedisr_test
