// Register access: the exact bus accesses of each operation, at any stride,
// by I/O port and by mapping.
#include <gtest/gtest.h>

#include <vector>

#include "driver/uart16550/uart_registers.h"
#include "machine/ram_device.h"
#include "platform/devkit.h"
#include "tests/uart16550/uart_rig.h"

using machine::BusAccess;
using machine::IoRead;
using machine::IoWrite;
using machine::MemRead;
using machine::MemWrite;

namespace {

// RAM answers the ports, so a read returns the byte last written there and no chip logic
// interferes, not even the divisor latch switch. The expected traces can therefore name exact
// values. The 32 bytes hold eight registers at stride 4, 0x3F8 to 0x417.
class UartRegistersTest : public UartRig {
 protected:
  void SetUp() override {
    UartRig::SetUp();
    ASSERT_TRUE(machine->Io().Attach(kComBase, 8 * 4, &ram));
  }
  machine::RamDevice ram{8 * 4};
};

TEST_F(UartRegistersTest, AddressesFollowBaseAndStride) {
  UartRegisters regs(0x3F8, 4);
  const std::uintptr_t expected[] = {0x3F8, 0x3FC, 0x400, 0x404, 0x408, 0x40C, 0x410, 0x414};
  for (unsigned n = 0; n < kUartRegisterCount; ++n) EXPECT_EQ(regs.RegisterAddress(n), expected[n]) << n;

  StartTrace();
  regs.StoreScr(0x5A);
  regs.StoreThr(0x41);
  EXPECT_EQ(regs.LoadScr(), 0x5A);
  EXPECT_EQ(StopTrace(), (std::vector<BusAccess>{IoWrite(0x414, 0x5A), IoWrite(0x3F8, 0x41), IoRead(0x414, 0x5A)}));
}

TEST_F(UartRegistersTest, BaseZeroIsInvalid) {
  EXPECT_FALSE(UartRegisters(0, 1).HasBase());
  EXPECT_TRUE(UartRegisters(0x3F8, 1).HasBase());
}

// On a 16550 the FCR address reads back as IIR, so the last FCR value has to be kept in software.
// The copy is 0 until the first StoreFcr.
TEST_F(UartRegistersTest, FcrShadowNeedsNoBusAccess) {
  UartRegisters regs(0x3F8, 4);
  StartTrace();
  EXPECT_EQ(regs.LoadFcrShadow(), 0);
  EXPECT_TRUE(StopTrace().empty());

  // Stored before the trace starts, so that the trace covers the shadow read alone.
  regs.StoreFcr(0xC7);
  StartTrace();
  EXPECT_EQ(regs.LoadFcrShadow(), 0xC7);
  EXPECT_TRUE(StopTrace().empty());
}

TEST_F(UartRegistersTest, StoreDivisorIsTheFiveAccessLatchSequence) {
  UartRegisters regs(0x3F8, 4);
  regs.StoreLcr(0x1B);
  StartTrace();
  EXPECT_TRUE(regs.StoreDivisor(12));
  // LCR 0x1B gets bit 7 (DLAB) set, giving 0x9B, which turns registers 0 and 1 into the divisor
  // latch. 12 goes out as low byte 12 and high byte 0, then the old LCR returns so that register 0
  // is data again.
  EXPECT_EQ(StopTrace(), (std::vector<BusAccess>{IoRead(0x404, 0x1B), IoWrite(0x404, 0x9B), IoWrite(0x3F8, 12),
                                                 IoWrite(0x3FC, 0), IoWrite(0x404, 0x1B)}));
}

TEST_F(UartRegistersTest, RestoreBeforeAnySaveTouchesNothing) {
  UartRegisters regs(0x3F8, 4);
  StartTrace();
  regs.RestoreRegisters();
  EXPECT_TRUE(StopTrace().empty());
}

TEST_F(UartRegistersTest, SaveAndRestoreBringBackWhatAPowerDownLoses) {
  UartRegisters regs(0x3F8, 4);
  regs.StoreLcr(0x03);
  regs.StoreDivisor(0x0180);  // RAM, not a chip: DLM lands in IER, written next
  regs.StoreFcr(0x87);
  regs.StoreIer(0x0D);
  regs.StoreMcr(0x0B);

  StartTrace();
  regs.SaveRegisters();
  // Only IER, LCR and MCR are read from the bus. FCR and the divisor cannot be fetched as simply,
  // and the restore below takes them from the values last stored.
  EXPECT_EQ(StopTrace(), (std::vector<BusAccess>{IoRead(0x3FC, 0x0D), IoRead(0x404, 0x03), IoRead(0x408, 0x0B)}));

  // Overwrites the three saved registers, so that the restore has to write the saved values and
  // not what the registers hold now.
  regs.StoreIer(0);
  regs.StoreLcr(0x1F);
  regs.StoreMcr(0);

  StartTrace();
  // LCR must be back before the divisor sequence, which reads it and puts it back at the end: here
  // it finds 0x03, not 0x1F. The divisor 0x0180 splits into 0x80 and 0x01, and FCR 0x87 returns as
  // 0x81, with both FIFO reset bits clear.
  regs.RestoreRegisters();
  // FCR comes back without the RX FIFO reset of its last write: a restore
  // must not empty the FIFO it restores.
  EXPECT_EQ(StopTrace(), (std::vector<BusAccess>{IoWrite(0x400, 0x81), IoWrite(0x3FC, 0x0D), IoWrite(0x404, 0x03),
                                                 IoWrite(0x408, 0x0B), IoRead(0x404, 0x03), IoWrite(0x404, 0x83),
                                                 IoWrite(0x3F8, 0x80), IoWrite(0x3FC, 0x01), IoWrite(0x404, 0x03)}));

  StartTrace();
  regs.RestoreRegisters();  // once per save
  EXPECT_TRUE(StopTrace().empty());
}

TEST_F(UartRegistersTest, RestoreWithoutAnyDivisorWritesDivisorZero) {
  UartRegisters regs(0x3F8, 1);
  regs.SaveRegisters();
  StartTrace();
  regs.RestoreRegisters();
  const std::vector<BusAccess> trace = StopTrace();
  // Four register writes and then the five accesses of the divisor sequence. Entries 6 and 7 are
  // its low and high byte.
  ASSERT_EQ(trace.size(), 9u);
  EXPECT_EQ(trace[6], IoWrite(0x3F8, 0));
  EXPECT_EQ(trace[7], IoWrite(0x3F9, 0));
}

TEST_F(UartRegistersTest, MappedRegistersUseMemoryAccesses) {
  constexpr std::uint64_t kPhysical = 0xFED00000;
  machine::RamDevice window{64};
  ASSERT_TRUE(machine->Memory().Attach(kPhysical, 64, &window));
  void* mapped = devkit::MapPhysicalMemory(kPhysical, 64, TRUE);
  ASSERT_NE(mapped, nullptr);
  {
    // The accessor gets the mapped address, while the trace shows physical ones. At stride 8, LCR
    // (3) lies at offset 24 and MCR (4) at 32. The scope ends the accessor before its window is
    // unmapped.
    MappedUartRegisters regs(reinterpret_cast<std::uintptr_t>(mapped), 8);
    regs.StoreLcr(0x03);
    StartTrace();
    regs.StoreDivisor(1);
    regs.StoreMcr(0x08);
    EXPECT_EQ(regs.LoadMcr(), 0x08);
    EXPECT_EQ(StopTrace(), (std::vector<BusAccess>{MemRead(kPhysical + 24, 0x03), MemWrite(kPhysical + 24, 0x83),
                                                   MemWrite(kPhysical + 0, 1), MemWrite(kPhysical + 8, 0),
                                                   MemWrite(kPhysical + 24, 0x03), MemWrite(kPhysical + 32, 0x08),
                                                   MemRead(kPhysical + 32, 0x08)}));
  }
  devkit::UnmapPhysicalMemory(mapped, 0);
}

}  // namespace
