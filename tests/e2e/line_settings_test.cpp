// Line settings changed at both ends between blocks of one session: the
// driver programs each rate and format into the chip, and the data of every
// block arrives intact in its format.
#include <cmath>
#include <string>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// Runs two ports over a null modem through a list of rates and frame formats in one session, and
// checks after each change that GetCommState, the chip model and the transferred data agree. Both
// ends must be set before a block is sent, since differing formats would garble it. A second test
// asks for an impossible rate and expects both the driver's settings and the chip's to stay
// unchanged.
struct Format {
  LineSettings line;
  // Kept apart from line.stopBits because the DCB constants are codes, not counts: 0, 1 and 2
  // stand for 1, 1.5 and 2 stop bits.
  unsigned stopHalfBits;  // as the chip frames it: 2, 3 (1.5) or 4
};

class LineSettingsChange : public E2eTest, public ::testing::WithParamInterface<Device> {};

TEST_P(LineSettingsChange, BothEndsFollowEachChangeMidStream) {
  const Device device = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start({{1, device, Bus::Io, 1, Line::NullModem, Time::Unpaced, ""},
                                 {2, device, Bus::Io, 1, Line::NullModem, Time::Unpaced, ""}}));
  HANDLE ends[2] = {Open(1), Open(2)};
  // The last entry repeats the first, so the line must also find its way back from 5 bits at 1200
  // baud.
  const Format formats[] = {
      {{115200, 8, NOPARITY, ONESTOPBIT}, 2},  {{57600, 7, EVENPARITY, ONESTOPBIT}, 2},
      {{9600, 8, ODDPARITY, TWOSTOPBITS}, 4},  {{38400, 6, MARKPARITY, ONESTOPBIT}, 2},
      {{1200, 5, SPACEPARITY, ONE5STOPBITS}, 3}, {{115200, 8, NOPARITY, ONESTOPBIT}, 2},
  };
  unsigned seed = 1;
  for (const Format& format : formats) {
    const LineSettings& line = format.line;
    SCOPED_TRACE(std::to_string(line.baudRate) + " baud, " + std::to_string(line.byteSize) + " bits, parity " +
                 std::to_string(line.parity));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(SetLine(ends[i], line));
      ASSERT_TRUE(SetTimeouts(ends[i], 100, 0, 300, 0, 10000));
      DCB dcb = {};
      ASSERT_TRUE(GetCommState(ends[i], &dcb));
      EXPECT_EQ(dcb.BaudRate, line.baudRate);
      EXPECT_EQ(dcb.ByteSize, line.byteSize);
      EXPECT_EQ(dcb.Parity, line.parity);
      EXPECT_EQ(dcb.StopBits, line.stopBits);
      const auto chip = Model(i + 1).Format();
      // The chip divides its clock by a whole number, so the rate is compared within 1 percent,
      // which is 96 baud at 9600.
      EXPECT_NEAR(chip.BaudRate(), line.baudRate, line.baudRate * 0.01);
      EXPECT_EQ(chip.DataBits(), line.byteSize);
      EXPECT_EQ(chip.HasParity(), line.parity != NOPARITY);
      EXPECT_EQ(chip.StopHalfBits(), format.stopHalfBits);
    }
    // Keeps the pattern to bits the frame can carry: 5 data bits give (1 << 5) - 1 = 31, and
    // higher bits would be lost on the line.
    const BYTE mask = static_cast<BYTE>((1u << line.byteSize) - 1);
    const std::vector<BYTE> forward = Pattern(700, seed++, mask);
    const std::vector<BYTE> backward = Pattern(700, seed++, mask);
    Exchange got = e2e::Transfer(ends[0], ends[1], forward, backward);
    EXPECT_TRUE(SameBytes(got.forward, forward));
    EXPECT_TRUE(SameBytes(got.backward, backward));
    for (HANDLE end : ends) {
      // Intact data alone is not enough, as a parity or framing error can be flagged on a byte
      // whose data bits are right.
      DWORD errors = 0;
      EXPECT_TRUE(ClearCommError(end, &errors, nullptr));
      EXPECT_EQ(errors, 0u);
    }
  }
  for (HANDLE end : ends) EXPECT_TRUE(CloseHandle(end));
}

TEST_P(LineSettingsChange, ARefusedSettingLeavesTheLineAsItWas) {
  ASSERT_NO_FATAL_FAILURE(Start({{1, GetParam(), Bus::Io, 1, Line::Loopback, Time::Unpaced, ""}}));
  HANDLE port = Open(1);
  ASSERT_TRUE(SetLine(port, {57600, 7, EVENPARITY, ONESTOPBIT}));
  const auto before = Model(1).Format();
  DCB dcb = {};
  ASSERT_TRUE(GetCommState(port, &dcb));
  // Only the rate differs from a DCB the driver itself returned, so the refusal can be due to
  // nothing else.
  dcb.BaudRate = 12345;  // no divisor for it
  SetLastError(0);
  EXPECT_FALSE(SetCommState(port, &dcb));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DCB after = {};
  ASSERT_TRUE(GetCommState(port, &after));
  EXPECT_EQ(after.BaudRate, 57600u);
  EXPECT_EQ(after.ByteSize, 7);
  // The chip is compared as well as the DCB, to catch a refused call that had already programmed
  // some registers.
  EXPECT_TRUE(Model(1).Format() == before);
  EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(DeviceClasses, LineSettingsChange, ::testing::Values(Device::Plain, Device::SharedIsr),
                         [](const ::testing::TestParamInfo<Device>& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace e2e
