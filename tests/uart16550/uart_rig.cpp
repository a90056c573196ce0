/*
 * Gives each test a fresh emulated machine and an empty registry, and measures which platform
 * resources it leaves behind. SetUp installs the machine first and then counts the live resources
 * of each kind. ExpectAllReleased compares against those counts, so resources that were live
 * before the test do not matter. The remaining methods forward to the registry or to the machine's
 * access log; those that use the machine need SetUp to have run.
 */
#include "tests/uart16550/uart_rig.h"

#include "platform/host/host_machine.h"
#include "platform/host/registry.h"
#include "platform/host/resources.h"

void UartRig::SetUp() {
  host::ClearFailureInjection();
  host::ClearRegistry();
  machine = &host::InstallFreshMachine();
  liveBefore.clear();
  for (int kind = 0; kind < static_cast<int>(host::ResourceKind::kCount); ++kind) {
    liveBefore.push_back(host::LiveResources(static_cast<host::ResourceKind>(kind)));
  }
}

void UartRig::TearDown() { host::ClearFailureInjection(); }

void UartRig::WriteDeviceKeys(DWORD ioBase, DWORD ioLength, DWORD sysIntr) {
  host::SetRegistryString(kActiveKeyPath, "Key", kDeviceKeyPath);
  host::SetRegistryDword(kDeviceKeyPath, "IoBase", ioBase);
  host::SetRegistryDword(kDeviceKeyPath, "IoLen", ioLength);
  host::SetRegistryDword(kDeviceKeyPath, "Irq", kUartIrq);
  host::SetRegistryDword(kDeviceKeyPath, "SysIntr", sysIntr);
  // Ties the number to the IRQ on the machine itself. Changing "SysIntr" later through
  // SetDeviceValue alters the key alone.
  machine->Interrupts().MapSystemInterrupt(sysIntr, kUartIrq);
}

void UartRig::SetDeviceValue(const char* name, DWORD value) { host::SetRegistryDword(kDeviceKeyPath, name, value); }

void UartRig::SetActiveValue(const char* name, DWORD value) { host::SetRegistryDword(kActiveKeyPath, name, value); }

void UartRig::DeleteDeviceValue(const char* name) { host::DeleteRegistryValue(kDeviceKeyPath, name); }

void UartRig::ExpectAllReleased() const {
  for (int kind = 0; kind < static_cast<int>(host::ResourceKind::kCount); ++kind) {
    const auto resourceKind = static_cast<host::ResourceKind>(kind);
    EXPECT_EQ(host::LiveResources(resourceKind), liveBefore[kind]) << host::ResourceKindName(resourceKind);
  }
}

void UartRig::StartTrace() { machine->Accesses().StartTrace(); }

std::vector<machine::BusAccess> UartRig::StopTrace() { return machine->Accesses().StopTrace(); }

std::uint64_t UartRig::ReadsAt(machine::BusSpace space, std::uint64_t address) {
  return machine->Accesses().CountsAt(space, address).reads;
}
