/*
 * Checks that register and port calls made through devkit end up as accesses on the simulated
 * machine's buses. MapPhysicalMemory returns an address that host code cannot read directly; the
 * register functions turn it back into a physical address and reach the device attached there,
 * while port calls go straight to the I/O bus. The fixture installs a fresh machine with one fake
 * device in each space, and its teardown fails a test that leaves a mapping behind. Later tests
 * cover bus address translation, plain and static.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <sys/uio.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "fake_device.h"
#include "machine/machine.h"
#include "platform/devkit.h"
#include "platform/host/devkit_hooks.h"
#include "platform/host/host_machine.h"
#include "platform/host/resources.h"

namespace {

using hostmachine_test::FakeDevice;

constexpr ULONGLONG kMemBase = 0xFEB00000;
constexpr ULONGLONG kIoBase = 0x3F8;

// Whether the process could read the byte at all (fails cleanly when not).
bool HostCanRead(const volatile void* address) {
  unsigned char byte = 0;
  iovec local{&byte, 1};
  iovec remote{const_cast<void*>(const_cast<const void*>(address)), 1};
  // The kernel makes the copy, so an unreadable address shows up as a return of -1, where a plain
  // load would raise SIGSEGV and end the test run.
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

class DevkitMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc = &host::InstallFreshMachine();
    host::ResetDevkitHooks();
    ASSERT_TRUE(pc->Memory().Attach(kMemBase, 8, &memoryUart));
    ASSERT_TRUE(pc->Io().Attach(kIoBase, 8, &ioUart));
  }
  void TearDown() override {
    // The devices are members of the fixture, so the machine has to let go of them before they are
    // destroyed.
    pc->Memory().DetachAll(&memoryUart);
    pc->Io().DetachAll(&ioUart);
    EXPECT_EQ(0, host::LiveResources(host::ResourceKind::Mapping));
    host::ClearFailureInjection();
  }

  machine::Machine* pc = nullptr;
  FakeDevice memoryUart;
  FakeDevice ioUart;
};

using MappingTest = DevkitMachineTest;

TEST_F(MappingTest, RegisterAccessThroughAMappingReachesTheDeviceInProgramOrder) {
  auto* regs = static_cast<volatile BYTE*>(devkit::MapPhysicalMemory(kMemBase, 8, TRUE));
  ASSERT_NE(nullptr, regs);
  EXPECT_EQ(1, host::LiveResources(host::ResourceKind::Mapping));
  memoryUart.Preset(5, 0x60);

  // Preset above and the direct memoryUart.Read below bypass the bus; the trace holds just the
  // three devkit calls, in the order made.
  pc->Accesses().StartTrace();
  devkit::WriteRegisterByte(regs + 3, 0x83);
  devkit::WriteRegisterByte(regs + 0, 0x0C);
  const BYTE lsr = devkit::ReadRegisterByte(regs + 5);
  const auto trace = pc->Accesses().StopTrace();

  EXPECT_EQ(0x60, lsr);
  EXPECT_EQ(0x83, memoryUart.Read(3));
  const std::vector<machine::BusAccess> expected = {machine::MemWrite(kMemBase + 3, 0x83),
                                                    machine::MemWrite(kMemBase + 0, 0x0C),
                                                    machine::MemRead(kMemBase + 5, 0x60)};
  EXPECT_EQ(expected, trace);
  devkit::UnmapPhysicalMemory(const_cast<BYTE*>(regs), 0);
}

TEST_F(MappingTest, TheMappedAddressIsNoHostPointerAndFitsThirtyTwoBits) {
  auto* regs = static_cast<volatile BYTE*>(devkit::MapPhysicalMemory(kMemBase, 8, TRUE));
  ASSERT_NE(nullptr, regs);
  EXPECT_LT(reinterpret_cast<std::uintptr_t>(regs), std::uintptr_t{1} << 32);
  EXPECT_FALSE(HostCanRead(regs));
  ULONGLONG physical = 0;
  // The mapping covers offsets 0 to 7: the last one translates back to kMemBase + 7, and offset 8
  // is refused.
  ASSERT_TRUE(host::PhysicalAddressOf(regs + 7, &physical));
  EXPECT_EQ(kMemBase + 7, physical);
  EXPECT_FALSE(host::PhysicalAddressOf(regs + 8, &physical));
  devkit::UnmapPhysicalMemory(const_cast<BYTE*>(regs), 0);
}

TEST_F(MappingTest, AnUnalignedBaseKeepsItsOffsetAndMappingsAreIndependent) {
  auto* first = static_cast<volatile BYTE*>(devkit::MapPhysicalMemory(kMemBase + 3, 5, TRUE));
  auto* second = static_cast<volatile BYTE*>(devkit::MapPhysicalMemory(kMemBase, 8, TRUE));
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);
  memoryUart.Preset(4, 0x44);
  // first starts at kMemBase + 3, so first + 1 is register 4, the same one as second + 4.
  EXPECT_EQ(0x44, devkit::ReadRegisterByte(first + 1));
  devkit::UnmapPhysicalMemory(const_cast<BYTE*>(first), 0);
  EXPECT_EQ(0x44, devkit::ReadRegisterByte(second + 4));
  devkit::UnmapPhysicalMemory(const_cast<BYTE*>(second), 0);
}

TEST_F(MappingTest, AfterUnmapAccessesAreStrayAndNeverReachTheDevice) {
  auto* regs = static_cast<volatile BYTE*>(devkit::MapPhysicalMemory(kMemBase, 8, TRUE));
  ASSERT_NE(nullptr, regs);
  devkit::UnmapPhysicalMemory(const_cast<BYTE*>(regs), 0);
  EXPECT_EQ(0, host::LiveResources(host::ResourceKind::Mapping));
  devkit::UnmapPhysicalMemory(const_cast<BYTE*>(regs), 0);  // twice: ignored
  EXPECT_EQ(0, host::LiveResources(host::ResourceKind::Mapping));

  // The mapping is gone but the old address is still used: the write is dropped, the read gives
  // 0xFF, and neither appears on the bus. Both are counted as stray instead, which makes 2.
  pc->Accesses().StartTrace();
  devkit::WriteRegisterByte(regs + 1, 0x0F);
  EXPECT_EQ(0xFF, devkit::ReadRegisterByte(regs + 1));
  EXPECT_TRUE(pc->Accesses().StopTrace().empty());
  EXPECT_EQ(2u, host::StrayRegisterAccesses());
  EXPECT_EQ(0, memoryUart.Read(1));
}

TEST_F(MappingTest, ZeroLengthAndInjectedFailuresMapNothing) {
  EXPECT_EQ(nullptr, devkit::MapPhysicalMemory(kMemBase, 0, TRUE));
  // Arms a failure for the next mapping only: the call after this one gives null and the one after
  // that succeeds.
  host::FailNthCreation(host::ResourceKind::Mapping, 1);
  EXPECT_EQ(nullptr, devkit::MapPhysicalMemory(kMemBase, 8, TRUE));
  void* regs = devkit::MapPhysicalMemory(kMemBase, 8, TRUE);
  EXPECT_NE(nullptr, regs);
  devkit::UnmapPhysicalMemory(regs, 0);
}

TEST_F(MappingTest, PortAccessIsOneIoBusAccessPerCall) {
  ioUart.Preset(2, 0xC1);
  pc->Accesses().StartTrace();
  devkit::WritePortByte(kIoBase + 4, 0x0B);
  EXPECT_EQ(0xC1, devkit::ReadPortByte(kIoBase + 2));
  // Nothing is attached at 0x2F8, so the read gives 0xFF, but it is still a bus access and stays
  // in the trace.
  EXPECT_EQ(0xFF, devkit::ReadPortByte(0x2F8));
  const std::vector<machine::BusAccess> expected = {machine::IoWrite(kIoBase + 4, 0x0B),
                                                    machine::IoRead(kIoBase + 2, 0xC1), machine::IoRead(0x2F8, 0xFF)};
  EXPECT_EQ(expected, pc->Accesses().StopTrace());
}

// One translation request and its expected outcome. The spaces are 1 for I/O and 0 for memory;
// spaceOut counts only when the call succeeds.
struct TranslationCase {
  const char* name;
  DWORD interfaceType;
  ULONGLONG address;
  DWORD spaceIn;
  BOOL succeeds;
  DWORD spaceOut;
};
void PrintTo(const TranslationCase& c, std::ostream* out) { *out << c.name; }


class TranslationTest : public DevkitMachineTest, public ::testing::WithParamInterface<TranslationCase> {};

TEST_P(TranslationTest, AnswersTheSpaceWhereADeviceIsAttached) {
  const TranslationCase& c = GetParam();
  HANDLE bus = devkit::CreateBusAccessHandle(L"Drivers\\Active\\01");
  ASSERT_NE(nullptr, bus);
  DWORD space = c.spaceIn;
  ULONGLONG translated = 0;
  EXPECT_EQ(c.succeeds, devkit::TranslateBusAddress(bus, c.interfaceType, 0, c.address, &space, &translated));
  if (c.succeeds) {
    EXPECT_EQ(c.spaceOut, space);
    EXPECT_EQ(c.address, translated);
  }
  devkit::CloseBusAccessHandle(bus);
}

// Asking for I/O space can be answered with memory, as for kMemBase with 1 in and 0 out, but a
// port asked for as memory fails. kIoBase + 7 is the last port of the device, and kIoBase + 8 is
// already outside.
INSTANTIATE_TEST_SUITE_P(
    Addresses, TranslationTest,
    ::testing::Values(TranslationCase{"ioPort", Isa, kIoBase, 1, TRUE, 1},
                      TranslationCase{"ioPortInsideTheRange", Internal, kIoBase + 7, 1, TRUE, 1},
                      TranslationCase{"memory", PCIBus, kMemBase, 1, TRUE, 0},
                      TranslationCase{"memoryAskedAsMemory", Isa, kMemBase, 0, TRUE, 0},
                      TranslationCase{"ioPortAskedAsMemory", Isa, kIoBase, 0, FALSE, 0},
                      TranslationCase{"nothingAttached", Isa, 0x2F8, 1, FALSE, 0},
                      TranslationCase{"pastTheRange", Isa, kIoBase + 8, 1, FALSE, 0},
                      TranslationCase{"undefinedInterface", InterfaceTypeUndefined, kIoBase, 1, FALSE, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevkitMachineTest, TranslationTakesANullBusHandleButNotAClosedOne) {
  DWORD space = 1;
  ULONGLONG translated = 0;
  EXPECT_TRUE(devkit::TranslateBusAddress(nullptr, Isa, 0, kIoBase, &space, &translated));
  HANDLE bus = devkit::CreateBusAccessHandle(L"Drivers\\Active\\01");
  devkit::CloseBusAccessHandle(bus);
  // Set again because the first call may have written to it.
  space = 1;
  EXPECT_FALSE(devkit::TranslateBusAddress(bus, Isa, 0, kIoBase, &space, &translated));
}

TEST_F(DevkitMachineTest, StaticTranslationOfMemoryIsUsableFromAnyThreadAndStays) {
  DWORD space = 1;
  ULONGLONG translated = 0;
  // A static translation of memory already returns a mapped address, used with the register
  // functions without MapPhysicalMemory. It is not counted as a live mapping, so the teardown
  // check still holds.
  ASSERT_TRUE(devkit::TranslateBusAddressStatic(Isa, 0, kMemBase, 8, &space, &translated));
  EXPECT_EQ(0u, space);
  EXPECT_LT(translated, ULONGLONG{1} << 32);
  auto* regs = reinterpret_cast<volatile BYTE*>(static_cast<std::uintptr_t>(translated));
  EXPECT_FALSE(HostCanRead(regs));
  devkit::UnmapPhysicalMemory(const_cast<BYTE*>(regs), 0);  // a static translation cannot be unmapped
  memoryUart.Preset(6, 0xB0);
  BYTE seen = 0;
  std::thread other([&] { seen = devkit::ReadRegisterByte(regs + 6); });
  other.join();
  EXPECT_EQ(0xB0, seen);
  EXPECT_EQ(0, host::LiveResources(host::ResourceKind::Mapping));

  space = 1;
  ULONGLONG again = 0;
  ASSERT_TRUE(devkit::TranslateBusAddressStatic(Isa, 0, kMemBase, 8, &space, &again));
  EXPECT_EQ(translated, again);
}

// I/O space needs no mapping: the result is the port number itself, and the space stays 1. With
// nothing attached at 0x2F8 the call fails.
TEST_F(DevkitMachineTest, StaticTranslationOfAnIoPortIsThePort) {
  DWORD space = 1;
  ULONGLONG translated = 0;
  ASSERT_TRUE(devkit::TranslateBusAddressStatic(Isa, 0, kIoBase, 8, &space, &translated));
  EXPECT_EQ(1u, space);
  EXPECT_EQ(kIoBase, translated);
  space = 1;
  EXPECT_FALSE(devkit::TranslateBusAddressStatic(Isa, 0, 0x2F8, 8, &space, &translated));
}

}  // namespace
