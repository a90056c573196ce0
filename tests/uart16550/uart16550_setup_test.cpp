// Set-up and teardown of the 16550 device: what Setup reads and refuses, that
// destruction gives back everything, and the drain of Start.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/ram_device.h"
#include "platform/host/registry.h"
#include "platform/host/resources.h"
#include "tests/support/stand_in_core.h"
#include "tests/uart16550/test_uart.h"
#include "tests/uart16550/uart_rig.h"

namespace {

using UartPtr = std::unique_ptr<TestUart, TestUartDeleter>;

// The window and the port context are fixture members, so they outlive a device made in a test
// body. Tests that check for leaks hold the device in an inner block: it has to be destroyed
// before ExpectAllReleased compares the live resources with the counts taken at SetUp.
class UartSetupTest : public UartRig {
 protected:
  // Creates the device and links it to the port context, but leaves Setup to the test. NewObject
  // can return null when a creation is made to fail, so the link is set for a real object only.
  UartPtr Make() {
    UartPtr uart(kernel::NewObject<TestUart>(kActivePath, &port, nullptr));
    if (uart) port.device = uart.get();
    return uart;
  }

  machine::RamDevice window{64};
  PortContext port;
};

TEST_F(UartSetupTest, IoWindowGivesPortRegistersAndReleasesAll) {
  WriteDeviceKeys();
  // The window has to be on the bus before Setup runs, because Setup refuses an address where
  // nothing is attached.
  ASSERT_TRUE(machine->Io().Attach(kComBase, 8, &window));
  {
    UartPtr uart = Make();
    ASSERT_TRUE(uart->Setup());
    EXPECT_EQ(uart->regBase, kComBase);
    EXPECT_TRUE(uart->regIsIo);
    EXPECT_EQ(uart->regStride, 1u);
    EXPECT_EQ(uart->sysIntr, static_cast<LONG>(kUartSysIntr));
    EXPECT_NE(uart->intrEvent, nullptr);
    ASSERT_NE(uart->regs, nullptr);
    // With a stride of 1, register 7 lies at 0x3F8 + 7 = 0x3FF, the last byte of the 8-byte
    // window.
    EXPECT_EQ(uart->regs->RegisterAddress(7), kComBase + 7);
    EXPECT_EQ(uart->waterMarker, 8u);
  }
  ExpectAllReleased();
}

TEST_F(UartSetupTest, MemoryWindowIsMappedAndUnmapped) {
  constexpr DWORD kPhysical = 0xFED00000;
  // Eight registers at a stride of 4 take 8 x 4 = 32 bytes, so this length is the shortest that
  // Setup accepts here.
  WriteDeviceKeys(kPhysical, 32);
  SetDeviceValue("RegStride", 4);
  ASSERT_TRUE(machine->Memory().Attach(kPhysical, 32, &window));
  {
    UartPtr uart = Make();
    ASSERT_TRUE(uart->Setup());
    EXPECT_FALSE(uart->regIsIo);
    // For a memory window regBase holds the address the mapping returned, not the physical one
    // from the registry.
    EXPECT_NE(uart->regBase, std::uintptr_t{kPhysical});
    EXPECT_EQ(host::LiveResources(host::ResourceKind::Mapping), liveBefore[int(host::ResourceKind::Mapping)] + 1);
    StartTrace();
    // DriveDtr reads the modem control register, sets bit 0 and writes it back. That is register
    // 4, so at a stride of 4 it lies 16 bytes into the window. The RAM still holds 0 there, which
    // makes the written value 0x01. The trace records physical addresses, not mapped ones.
    uart->DriveDtr(TRUE);
    EXPECT_EQ(StopTrace(), (std::vector<machine::BusAccess>{machine::MemRead(kPhysical + 16, 0),
                                                            machine::MemWrite(kPhysical + 16, 0x01)}));
  }
  ExpectAllReleased();
}

struct WindowCase {
  const char* name;
  DWORD stride;  // 0: "RegStride" absent
  DWORD length;
  bool accepted;
};
void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class UartWindowTest : public UartSetupTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(UartWindowTest, WindowMustHoldEightRegisters) {
  const WindowCase& c = GetParam();
  // The case's length goes into the registry alone, while the bus window below is 64 bytes every
  // time. A refusal therefore comes from the length check and not from an address that does not
  // answer.
  WriteDeviceKeys(kComBase, c.length);
  if (c.stride != 0) SetDeviceValue("RegStride", c.stride);
  ASSERT_TRUE(machine->Io().Attach(kComBase, 64, &window));
  {
    UartPtr uart = Make();
    // Setup returns a BOOL, so it is compared with FALSE first to give a real bool to set against
    // accepted.
    EXPECT_EQ(uart->Setup() != FALSE, c.accepted);
  }
  ExpectAllReleased();
}

// The lengths sit on both sides of the limit of 8 x stride: 8 and 7 for the default stride of 1,
// 32 and 31 for a stride of 4. In the last case 8 x 0x20000000 is 0x100000000, which is 0 in 32
// bits, and a length of 64 would then seem long enough.
INSTANTIATE_TEST_SUITE_P(Lengths, UartWindowTest,
                         ::testing::Values(WindowCase{"Default8", 0, 8, true}, WindowCase{"Default7", 0, 7, false},
                                           WindowCase{"Stride4Is32", 4, 32, true},
                                           WindowCase{"Stride4Is31", 4, 31, false},
                                           // 8 x stride wraps in 32 bits; must not pass for a short window
                                           WindowCase{"WrappingStride", 0x20000000, 64, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  std::function<void(UartSetupTest&)> arrange;
};

class UartSetupRefusalTest : public UartSetupTest {
 public:
  using UartSetupTest::SetActiveValue;
  using UartSetupTest::SetDeviceValue;
  using UartSetupTest::DeleteDeviceValue;
};

TEST_F(UartSetupRefusalTest, EachMissingPieceFailsSetupAndReleasesAll) {
  // Each entry spoils one thing in a registry that is otherwise complete, so Setup can fail for
  // that reason alone.
  const std::vector<RefusalCase> cases = {
      {"NoActiveKey", [](UartSetupTest&) { host::DeleteRegistryKey(kActiveKeyPath); }},
      {"NoSysIntr", [](UartSetupTest&) { host::DeleteRegistryValue(kDeviceKeyPath, "SysIntr"); }},
      {"SysIntrZero", [](UartSetupTest&) { host::SetRegistryDword(kDeviceKeyPath, "SysIntr", 0); }},
      {"SysIntrNone", [](UartSetupTest&) { host::SetRegistryDword(kDeviceKeyPath, "SysIntr", 0xFFFFFFFF); }},
      {"SysIntrUnknownToMachine", [](UartSetupTest&) { host::SetRegistryDword(kDeviceKeyPath, "SysIntr", 99); }},
      {"NoIoWindow", [](UartSetupTest&) { host::DeleteRegistryValue(kDeviceKeyPath, "IoBase"); }},
      {"IoBaseZero", [](UartSetupTest&) { host::SetRegistryDword(kDeviceKeyPath, "IoBase", 0); }},
      {"NothingAtTheAddress", [](UartSetupTest&) { host::SetRegistryDword(kDeviceKeyPath, "IoBase", 0x2F8); }},
      {"ActiveInterfaceTypeUndefined",
       [](UartSetupTest&) { host::SetRegistryDword(kActiveKeyPath, "InterfaceType", InterfaceTypeUndefined); }},
  };
  // The window stays at 0x3F8 through all the cases. NothingAtTheAddress moves IoBase to 0x2F8
  // instead, where no device is attached.
  ASSERT_TRUE(machine->Io().Attach(kComBase, 8, &window));
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes what the previous case changed, or its damage would carry over and hide the cause
    // under test.
    host::ClearRegistry();
    WriteDeviceKeys();
    c.arrange(*this);
    {
      UartPtr uart = Make();
      ASSERT_NE(uart, nullptr);
      EXPECT_FALSE(uart->Setup());
    }
    ExpectAllReleased();
  }
}

TEST_F(UartSetupTest, SysIntrZeroOrNoneCreatesNoInterruptEvent) {
  ASSERT_TRUE(machine->Io().Attach(kComBase, 8, &window));
  for (DWORD sysIntr : {DWORD{0}, DWORD{0xFFFFFFFF}}) {
    WriteDeviceKeys(kComBase, 8, sysIntr);
    UartPtr uart = Make();
    EXPECT_FALSE(uart->Setup());
    // Both values are turned down before the event is created, and the register accessor does not
    // exist yet either.
    EXPECT_EQ(uart->intrEvent, nullptr);
    EXPECT_EQ(uart->regs, nullptr);
  }
}

TEST_F(UartSetupTest, FailedTieLeavesNoInterruptToDisable) {
  WriteDeviceKeys();
  // Set after WriteDeviceKeys and not passed to it, because that helper also maps the number it is
  // given on the machine, and 99 would then be known.
  host::SetRegistryDword(kDeviceKeyPath, "SysIntr", 99);  // not mapped on the machine
  ASSERT_TRUE(machine->Io().Attach(kComBase, 8, &window));
  UartPtr uart = Make();
  EXPECT_FALSE(uart->Setup());
  // The event is created before it is tied to the interrupt, so it still exists after the failure
  // and is left to the destructor. The value -1 marks that no interrupt was tied.
  EXPECT_EQ(uart->sysIntr, -1);
  EXPECT_NE(uart->intrEvent, nullptr);
}

TEST_F(UartSetupTest, InterfaceTypeOfTheActiveKeyOverridesTheDescription) {
  ASSERT_TRUE(machine->Io().Attach(kComBase, 8, &window));
  WriteDeviceKeys();
  SetDeviceValue("InterfaceType", InterfaceTypeUndefined);  // would fail the translation
  {
    UartPtr uart = Make();
    EXPECT_FALSE(uart->Setup());
  }
  // The device key still says undefined, so the success below shows that the active key's value is
  // the one used.
  SetActiveValue("InterfaceType", Isa);
  {
    UartPtr uart = Make();
    EXPECT_TRUE(uart->Setup());
  }
  ExpectAllReleased();
}

TEST_F(UartSetupTest, SecondLocateAndMakeChangeNothing) {
  WriteDeviceKeys();
  ASSERT_TRUE(machine->Io().Attach(kComBase, 8, &window));
  UartPtr uart = Make();
  ASSERT_TRUE(uart->Setup());
  UartRegisters* const first = uart->regs;
  // These new values would show if the registry were read again: the base would move to 0x2F8, and
  // a stride of 4 needs 32 bytes where the key grants 8.
  host::SetRegistryDword(kDeviceKeyPath, "IoBase", 0x2F8);
  SetDeviceValue("RegStride", 4);
  EXPECT_TRUE(uart->LocateRegisters());
  EXPECT_EQ(uart->regBase, kComBase);
  EXPECT_EQ(uart->regStride, 1u);
  EXPECT_TRUE(uart->MakeRegisterAccessor());
  EXPECT_EQ(uart->regs, first);
}

// Walks every creation Setup makes through a failure, kind by kind, until
// Setup succeeds: each failure leaves nothing behind after destruction.
TEST_F(UartSetupTest, EveryFailedCreationIsReleased) {
  WriteDeviceKeys();
  ASSERT_TRUE(machine->Io().Attach(kComBase, 8, &window));
  const host::ResourceKind kinds[] = {host::ResourceKind::Object,    host::ResourceKind::Event,
                                      host::ResourceKind::Thread,    host::ResourceKind::Key,
                                      host::ResourceKind::BusHandle, host::ResourceKind::Arbiter,
                                      host::ResourceKind::Lock,      host::ResourceKind::Memory};
  for (host::ResourceKind kind : kinds) {
    // Raises n until Setup and Start both succeed. If the path needs two events, n = 1 and n = 2
    // fail and n = 3 gets through, because the third creation is not reached.
    for (unsigned n = 1; n < 20; ++n) {
      SCOPED_TRACE(std::string(host::ResourceKindName(kind)) + " #" + std::to_string(n));
      host::FailNthCreation(kind, n);
      bool setUp = false;
      {
        UartPtr uart(kernel::NewObject<TestUart>(kActivePath, &port, nullptr));
        if (uart) {
          port.device = uart.get();
          setUp = uart->Setup() != FALSE;
          if (setUp) setUp = uart->Start() != FALSE;
        }
      }
      // The port context outlives the device destroyed just above, so its pointer is cleared.
      port.device = nullptr;
      // An injection that was not reached would otherwise stay armed and hit a later creation.
      host::ClearFailureInjection();
      ExpectAllReleased();
      if (setUp) break;
    }
  }
}

TEST_F(UartSetupTest, WaterMarkerIsReadFromTheDeviceKey) {
  WriteDeviceKeys();
  SetDeviceValue("WaterMarker", 14);
  ASSERT_TRUE(machine->Io().Attach(kComBase, 8, &window));
  UartPtr uart = Make();
  ASSERT_TRUE(uart->Setup());
  EXPECT_EQ(uart->waterMarker, 14u);
  // The top two bits of the FIFO control register select the trigger level, and 11 (0xC0) stands
  // for 14 bytes.
  EXPECT_EQ(uart->TriggerBits(), 0xC0);
  EXPECT_EQ(uart->TriggerLevel(), 14u);
}

TEST_F(UartSetupTest, StartDrainsAChipThatAlwaysReportsForExactly4096Passes) {
  // An IIR of 0 has bit 0 clear, which on a 16550 means an interrupt is pending. The chip thus
  // keeps reporting, and only the limit on passes ends the drain.
  ZeroDevice zero;
  WriteDeviceKeys();
  ASSERT_TRUE(machine->Io().Attach(kComBase, 8, &zero));
  {
    UartPtr uart = Make();
    ASSERT_TRUE(uart->Setup());
    // Drops the accesses Setup made, so that the count below covers Start alone.
    machine->Accesses().ResetCounts();
    // The interrupt thread would read IIR too once resumed; the line is
    // not raised by this device, so only the drain reads it.
    EXPECT_TRUE(uart->Start());
    EXPECT_EQ(ReadsAt(machine::BusSpace::Io, kComBase + 2), 4096u);
  }
  ExpectAllReleased();
}

TEST_F(UartSetupTest, DestroyWithoutStartEndsTheSuspendedThread) {
  WriteDeviceKeys();
  ASSERT_TRUE(machine->Io().Attach(kComBase, 8, &window));
  {
    UartPtr uart = Make();
    ASSERT_TRUE(uart->Setup());
  }
  {
    // Setup failed before the interrupt event: the thread is terminated.
    host::SetRegistryDword(kDeviceKeyPath, "SysIntr", 0);
    UartPtr uart = Make();
    EXPECT_FALSE(uart->Setup());
  }
  ExpectAllReleased();
}

}  // namespace
