// Activation on a chip that holds data and pending interrupts from before,
// and the registers the driver leaves behind at deactivation, read from
// QEMU's 16550 itself.
#include <algorithm>
#include <cstddef>

#include "machine/uart16550/registers.h"
#include "tests/qemu/qemu_fixture.h"

namespace qemutest {
namespace {

namespace Reg = machine::uart16550::Reg;
namespace Ier = machine::uart16550::Ier;
namespace Lsr = machine::uart16550::Lsr;
namespace Mcr = machine::uart16550::Mcr;

class Lifecycle : public QemuPortTest, public ::testing::WithParamInterface<Device> {};

TEST_P(Lifecycle, StartDrainsWhatTheChipHeld) {
  ASSERT_NO_FATAL_FAILURE(Start({GetParam(), PacedBeside(GetParam())}));
  ASSERT_TRUE(system->Devices().DeactivateDevice(L"COM1:"));
  HANDLE ours = Open(2);
  ASSERT_TRUE(SetLine(ours, {9600}));

  // Every source enabled, the FIFO on, stale bytes and a break waiting.
  Qemu().Write(Reg::kLcr, 0x03);
  Qemu().Write(Reg::kIirFcr, 0x01);
  Qemu().Write(Reg::kIer, Ier::kMask);
  ASSERT_TRUE(SetCommBreak(ours));
  ASSERT_TRUE(Eventually([&] { return (QemuRegister(Reg::kLsr) & Lsr::kDataReady) != 0; }));
  ASSERT_TRUE(ClearCommBreak(ours));
  auto* model = system->Model("COM2");
  ASSERT_NE(model, nullptr);
  const std::uint64_t sentBefore = model->Counters().transmitted;
  const std::vector<BYTE> stale = Pattern(30, 7);
  ASSERT_TRUE(WriteAll(ours, stale));
  ASSERT_TRUE(Eventually([&] { return Qemu().IrqLevel(); }));
  // All of it on the line before the port starts: a paced line that stood
  // still (a busy host) would otherwise deliver the rest after the start.
  ASSERT_TRUE(Eventually([&] { return model->Counters().transmitted - sentBefore >= stale.size(); }));

  ASSERT_FALSE(system->Devices().ActivateDevice(L"Drivers\\BuiltIn\\Serial1").empty()) << GetLastError();
  HANDLE qemu = Open(1);
  ASSERT_TRUE(SetLine(qemu, {9600}));
  ASSERT_TRUE(SetReadTimeouts(qemu, 0, 200));
  const std::vector<BYTE> fresh = Pattern(20, 8);
  ASSERT_TRUE(WriteAll(ours, fresh));
  // What the chip held at the start (the break's NUL first) is gone. QEMU's
  // chip takes a character from the cable only when its FIFO has room, so
  // the end of the stale bytes may still have been on the line then, on a
  // busy host: those arrive after the start, in order, before the fresh ones.
  std::vector<BYTE> got;
  const auto endsFresh = [&] {
    return got.size() >= fresh.size() && std::equal(fresh.begin(), fresh.end(), got.end() - fresh.size());
  };
  while (!endsFresh() && got.size() < stale.size() + fresh.size()) {
    const std::vector<BYTE> more = ReadUpTo(qemu, 1);
    if (more.empty()) break;
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_TRUE(endsFresh()) << ::testing::PrintToString(got);
  const std::size_t late = got.size() - fresh.size();
  EXPECT_TRUE(std::equal(stale.end() - static_cast<std::ptrdiff_t>(late), stale.end(), got.begin()))
      << "bytes before the fresh ones that are not the end of the stale ones: " << ::testing::PrintToString(got);
  EXPECT_TRUE(CloseHandle(qemu));
  EXPECT_TRUE(CloseHandle(ours));
}

TEST_P(Lifecycle, DeactivationLeavesModemOutputsAndModemInterruptOff) {
  ASSERT_NO_FATAL_FAILURE(Start({GetParam(), PacedBeside(GetParam())}));
  HANDLE qemu = Open(1);
  ASSERT_TRUE(SetLine(qemu, {115200}));
  ASSERT_TRUE(EscapeCommFunction(qemu, SETDTR));
  ASSERT_TRUE(EscapeCommFunction(qemu, SETRTS));
  ASSERT_TRUE(WriteAll(qemu, Pattern(10, 9)));
  EXPECT_TRUE(CloseHandle(qemu));
  ASSERT_TRUE(system->Devices().DeactivateDevice(L"COM1:"));

  const std::uint8_t lcr = QemuRegister(Reg::kLcr);
  Qemu().Write(Reg::kLcr, lcr & 0x7F);  // IER, not the divisor latch
  const std::uint8_t ier = QemuRegister(Reg::kIer);
  const std::uint8_t mcr = QemuRegister(Reg::kMcr);
  EXPECT_EQ(mcr & (Mcr::kDtr | Mcr::kRts | Mcr::kOut2), 0) << "MCR 0x" << std::hex << int(mcr);
  EXPECT_EQ(ier & Ier::kModemStatus, 0) << "IER 0x" << std::hex << int(ier);
}

INSTANTIATE_TEST_SUITE_P(Qemu, Lifecycle, ::testing::Values(Device::Plain, Device::SharedIsr),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace qemutest
