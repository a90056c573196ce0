// Line control on a register window of plain memory: each operation changes
// only its own bits of LCR or MCR, and a refused value writes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/uart16550/fifo_trigger_table.h"
#include "machine/ram_device.h"
#include "tests/support/stand_in_core.h"
#include "tests/uart16550/test_uart.h"
#include "tests/uart16550/uart_rig.h"

namespace {

using machine::BusAccess;
using machine::IoRead;
using machine::IoWrite;

// Judges each line operation of the driver by the exact bus accesses it makes on eight bytes of
// RAM standing where the chip's registers would be. The fixture sets the device up but neither
// starts nor opens it, so the accesses between StartTrace and StopTrace come from the operation
// under test. A parameter table covers the single-register changes. Separate tests cover the
// divisor latch, interrupt masking, save and restore, and the choice of FIFO trigger level.
constexpr std::uint64_t kLcr = kComBase + 3;
constexpr std::uint64_t kMcr = kComBase + 4;

class UartLineTest : public UartRig {
 protected:
  // A failed assertion here makes gtest skip the test body, so tests may use uart without checking
  // it. TearDown still runs.
  void SetUp() override {
    UartRig::SetUp();
    WriteDeviceKeys();
    ASSERT_TRUE(machine->Io().Attach(kComBase, 8, &window));
    uart.reset(kernel::NewObject<TestUart>(kActivePath, &port, nullptr));
    port.device = uart.get();
    ASSERT_TRUE(uart->Setup());
  }
  // The device goes first, while the register window, the port and the machine it was built on
  // still exist.
  void TearDown() override {
    uart.reset();
    UartRig::TearDown();
  }

  machine::RamDevice window{8};
  PortContext port;
  std::unique_ptr<TestUart, TestUartDeleter> uart;
};

struct LineCase {
  const char* name;
  std::uint64_t reg;  // LCR or MCR
  BYTE before;
  std::function<BOOL(Uart16550&)> operation;
  BOOL result;
  // An int, so that -1 lies outside the byte range and 0 remains a value that can be expected.
  int written;  // the value written back; -1: nothing written
};
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class UartLineControlTest : public UartLineTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(UartLineControlTest, ChangesOnlyItsOwnBits) {
  const LineCase& c = GetParam();
  // Seeded before the trace starts, so this write is not counted among the operation's accesses.
  machine->Io().Write(c.reg, c.before);
  StartTrace();
  EXPECT_EQ(c.operation(*uart), c.result);
  const std::vector<BusAccess> trace = StopTrace();
  if (c.written < 0) {
    // A refusal must come before any register access: even a read would fail here.
    EXPECT_TRUE(trace.empty()) << ::testing::PrintToString(trace);
  } else {
    // Comparing the whole vector fixes the order and rules out extra accesses: one read of the old
    // value, then one write.
    EXPECT_EQ(trace, (std::vector<BusAccess>{IoRead(c.reg, c.before), IoWrite(c.reg, BYTE(c.written))}));
  }
}

// Adapts the void Drive functions to the table's BOOL operation; the TRUE is constant, so for
// these rows only the trace tests anything.
BOOL Done(void (Uart16550::*drive)(BOOL), Uart16550& uart, BOOL on) {
  (uart.*drive)(on);
  return TRUE;
}

// The starting values have neighbouring bits set so that a careless write shows. ByteSize7
// replaces the low two bits with 7 - 5 = 2, taking 0x1F to 0x1E; ParityNone clears 0x38 from 0x7F
// and leaves 0x47, break bit included. Names become test name suffixes, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, UartLineControlTest,
    ::testing::Values(
        LineCase{"ByteSize4Refused", kLcr, 0x1F, [](Uart16550& u) { return u.ProgramByteSize(4); }, FALSE, -1},
        LineCase{"ByteSize9Refused", kLcr, 0x1F, [](Uart16550& u) { return u.ProgramByteSize(9); }, FALSE, -1},
        LineCase{"ByteSize7", kLcr, 0x1F, [](Uart16550& u) { return u.ProgramByteSize(7); }, TRUE, 0x1E},
        LineCase{"ByteSize5", kLcr, 0x43, [](Uart16550& u) { return u.ProgramByteSize(5); }, TRUE, 0x40},
        LineCase{"ParityMark", kLcr, 0x03, [](Uart16550& u) { return u.ProgramParity(MARKPARITY); }, TRUE, 0x2B},
        LineCase{"ParityOdd", kLcr, 0x3B, [](Uart16550& u) { return u.ProgramParity(ODDPARITY); }, TRUE, 0x0B},
        LineCase{"ParityNone", kLcr, 0x7F, [](Uart16550& u) { return u.ProgramParity(NOPARITY); }, TRUE, 0x47},
        LineCase{"Parity5Refused", kLcr, 0x03, [](Uart16550& u) { return u.ProgramParity(5); }, FALSE, -1},
        LineCase{"StopBits15", kLcr, 0x03, [](Uart16550& u) { return u.ProgramStopBits(ONE5STOPBITS); }, TRUE,
                 0x07},
        LineCase{"StopBits2", kLcr, 0x03, [](Uart16550& u) { return u.ProgramStopBits(TWOSTOPBITS); }, TRUE, 0x07},
        LineCase{"StopBits1", kLcr, 0x07, [](Uart16550& u) { return u.ProgramStopBits(ONESTOPBIT); }, TRUE, 0x03},
        LineCase{"StopBits3Refused", kLcr, 0x03, [](Uart16550& u) { return u.ProgramStopBits(3); }, FALSE, -1},
        LineCase{"BreakOn", kLcr, 0x03, [](Uart16550& u) { return Done(&Uart16550::DriveBreak, u, TRUE); }, TRUE,
                 0x43},
        LineCase{"BreakOff", kLcr, 0x43, [](Uart16550& u) { return Done(&Uart16550::DriveBreak, u, FALSE); }, TRUE,
                 0x03},
        LineCase{"DtrOnKeepsOut2", kMcr, 0x08, [](Uart16550& u) { return Done(&Uart16550::DriveDtr, u, TRUE); },
                 TRUE, 0x09},
        LineCase{"DtrOffKeepsRts", kMcr, 0x0B, [](Uart16550& u) { return Done(&Uart16550::DriveDtr, u, FALSE); },
                 TRUE, 0x0A},
        LineCase{"RtsOnKeepsOut2", kMcr, 0x08, [](Uart16550& u) { return Done(&Uart16550::DriveRts, u, TRUE); },
                 TRUE, 0x0A},
        LineCase{"RtsOffKeepsDtr", kMcr, 0x0B, [](Uart16550& u) { return Done(&Uart16550::DriveRts, u, FALSE); },
                 TRUE, 0x09},
        LineCase{"Baud9601Refused", kLcr, 0x03, [](Uart16550& u) { return u.ProgramBaudRate(9601, FALSE); }, FALSE,
                 -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UartLineTest, BaudRateWritesTheDivisorThroughTheLatch) {
  machine->Io().Write(kLcr, 0x03);
  StartTrace();
  EXPECT_TRUE(uart->ProgramBaudRate(9600, FALSE));
  // Setting bit 0x80 of LCR turns offsets 0 and 1 into the divisor's low and high bytes: 115200 /
  // 9600 = 12, so 12 and 0. The last write puts 0x03 back; without it, later data writes would
  // land in the divisor.
  EXPECT_EQ(StopTrace(), (std::vector<BusAccess>{IoRead(kLcr, 0x03), IoWrite(kLcr, 0x83), IoWrite(kComBase, 12),
                                                 IoWrite(kComBase + 1, 0), IoWrite(kLcr, 0x03)}));
  // The rate alone decides; infrared mode changes nothing here.
  StartTrace();
  EXPECT_TRUE(uart->ProgramBaudRate(50, TRUE));
  // A divisor that needs both bytes: 0x03 low and 0x09 high make 0x0903.
  EXPECT_EQ(StopTrace(), (std::vector<BusAccess>{IoRead(kLcr, 0x03), IoWrite(kLcr, 0x83), IoWrite(kComBase, 0x03),
                                                 IoWrite(kComBase + 1, 0x09), IoWrite(kLcr, 0x03)}));
}

// Plain memory that notes whether the UART's interrupt line was masked when
// the divisor latch was opened.
class LatchWatcher : public machine::RamDevice {
 public:
  explicit LatchWatcher(machine::InterruptController& pic) : machine::RamDevice(8), pic(pic) {}
  void Write(std::uint64_t offset, std::uint8_t value) override {
    // The mask is sampled before the value is stored, with one entry per write that sets the latch
    // bit.
    if (offset == 3 && (value & 0x80) != 0) maskedAtLatch.push_back(pic.Status(kUartIrq).masked);
    machine::RamDevice::Write(offset, value);
  }
  machine::InterruptController& pic;
  std::vector<bool> maskedAtLatch;
};

TEST_F(UartLineTest, BaudRateMasksTheInterruptWhileTheLatchIsOpen) {
  // The fixture's device and window must leave first, because the watcher takes over the same
  // address range.
  uart.reset();
  ASSERT_TRUE(machine->Io().Detach(kComBase));
  LatchWatcher watcher(machine->Interrupts());
  ASSERT_TRUE(machine->Io().Attach(kComBase, 8, &watcher));
  uart.reset(kernel::NewObject<TestUart>(kActivePath, &port, nullptr));
  port.device = uart.get();
  ASSERT_TRUE(uart->Setup());

  EXPECT_TRUE(uart->ProgramBaudRate(115200, FALSE));
  // One entry, so the latch was opened exactly once, and with the line masked.
  EXPECT_EQ(watcher.maskedAtLatch, std::vector<bool>{true});
  EXPECT_FALSE(machine->Interrupts().Status(kUartIrq).masked);
  // The watcher is a local, so the device has to go before it does.
  uart.reset();
}

TEST_F(UartLineTest, SaveAndRestoreGoThroughTheRegisterObject) {
  machine->Io().Write(kComBase + 1, 0x0D);
  machine->Io().Write(kLcr, 0x1B);
  machine->Io().Write(kMcr, 0x0B);
  uart->SaveHardwareState();
  // Cleared in between, so the values read back can only come from the restore.
  machine->Io().Write(kLcr, 0);
  machine->Io().Write(kMcr, 0);
  uart->RestoreHardwareState();
  EXPECT_EQ(machine->Io().Read(kLcr), 0x1B);
  EXPECT_EQ(machine->Io().Read(kMcr), 0x0B);
}

struct TriggerCase {
  DWORD waterMarker;
  BYTE bits;
  DWORD level;
};

// Markers sit on both sides of each step: 3 and 4, 7 and 8, 13 and 14. 0xFFFFFFFF would pick the
// lowest level if the comparison were signed.
TEST(UartFifoTriggerTest, DeepestLevelNotAboveTheWaterMarker) {
  const TriggerCase cases[] = {{0, 0x00, 0},  {3, 0x00, 0},    {4, 0x40, 4},         {7, 0x40, 4},
                               {8, 0x80, 8},  {13, 0x80, 8},   {14, 0xC0, 14},       {100, 0xC0, 14},
                               {0xFFFFFFFF, 0xC0, 14}};
  for (const TriggerCase& c : cases) {
    EXPECT_EQ(SelectFifoTrigger(c.waterMarker).fcrBits, c.bits) << c.waterMarker;
    EXPECT_EQ(SelectFifoTrigger(c.waterMarker).level, c.level) << c.waterMarker;
  }
}

}  // namespace
