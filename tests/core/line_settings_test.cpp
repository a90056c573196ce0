// ApplyLineSettings through the set-DCB request: validation against the ring
// and the hardware, and what DTR, RTS and XON/XOFF do afterwards.
#include "tests/core/core_fixture.h"

namespace coretest {
namespace {

using fake::HwOp;

// Each test starts with a 2048-byte ring, one read-write open and an empty call list, so calls
// made by the first open are not mistaken for the effect of a set-DCB request.
class LineSettingsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_NE(CreatePort(), nullptr);
    open_ = Open();
    hw().ClearCalls();
  }

  // One filtered list for both lines, so expectations also fix the order between DTR and RTS.
  std::vector<HwOp> LineOps() { return hw().Ops({HwOp::DtrOff, HwOp::DtrOn, HwOp::RtsOff, HwOp::RtsOn}); }

  OpenContext* open_ = nullptr;
};

// Two set-DCB requests at once: the second may not slip between the first's
// hardware apply and its store, or the core keeps settings the device lost.
TEST_F(LineSettingsTest, ConcurrentAppliesLeaveTheCoreAndTheDeviceAgreeing) {
  DCB first = GetDcb(open_);
  first.BaudRate = 19200;
  DCB second = first;
  second.BaudRate = 38400;
  // Declared outside the hook because the second request may only be able to finish after the
  // first has returned.
  std::unique_ptr<Background> other;
  // The hook runs inside the first request's hardware call. If the second request could run to its
  // end here, it would store 38400 and the first would then overwrite that with 19200. A second
  // request that blocks instead runs after the first, and both sides end at the same rate.
  hw().OnNextCall(HwOp::LineSettings, 19200, [&] {
    other = std::make_unique<Background>([&] { SetDcb(open_, second); });
    // Waiting for the body to finish here would run into the time limit when it is correctly
    // blocked on the first request.
    EXPECT_TRUE(other->DoneOrBlocked());
  });
  ASSERT_TRUE(SetDcb(open_, first));
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->Finish());
  EXPECT_EQ(GetDcb(open_).BaudRate, hw().LastLineSettings().BaudRate);
}

// One candidate and its expected outcome. Both kinds of refusal report the same last error, so
// hardwareAsked tells them apart: it is false when the ring or character check fails before the
// device is consulted.
struct ValidationCase {
  const char* name;
  WORD xonLim;
  WORD xoffLim;
  bool outX;
  bool inX;
  char xonChar;
  char xoffChar;
  BOOL hardwareAccepts;
  bool accepted;
  bool hardwareAsked;
};

class ValidationTest : public LineSettingsTest, public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(ValidationTest, CandidateIsCheckedAgainstTheRingThenTheHardware) {
  const ValidationCase& c = GetParam();
  const DCB before = GetDcb(open_);
  DCB dcb = before;
  dcb.BaudRate = 19200;
  dcb.XonLim = c.xonLim;
  dcb.XoffLim = c.xoffLim;
  dcb.fOutX = c.outX;
  dcb.fInX = c.inX;
  dcb.XonChar = c.xonChar;
  dcb.XoffChar = c.xoffChar;
  hw().SetLineSettingsResult(c.hardwareAccepts);
  kernel::SetLastError(0);
  EXPECT_EQ(SetDcb(open_, dcb), c.accepted ? TRUE : FALSE);
  EXPECT_EQ(kernel::GetLastError(), c.accepted ? 0u : ERROR_INVALID_PARAMETER);
  EXPECT_EQ(hw().Count(HwOp::LineSettings), c.hardwareAsked ? 1u : 0u);
  const DCB after = GetDcb(open_);
  // The candidate starts as a copy of the current DCB, so whole records can be compared: an
  // accepted one is stored byte for byte, a refused one changes nothing.
  EXPECT_EQ(std::memcmp(&after, c.accepted ? &dcb : &before, sizeof(DCB)), 0);
  EXPECT_EQ(FlowFlagSet(port_, kSoftwareFlowRx), c.accepted && (c.outX || c.inX));
  if (!c.accepted) {
    EXPECT_TRUE(LineOps().empty());
  }
}

// The two limits together must stay below the 2048-byte ring: 1023 + 1024 = 2047 passes, 1024 +
// 1024 = 2048 does not, and 0 + 2047 passes where 0 + 2048 fails. Equal XON and XOFF characters
// are refused only when fOutX or fInX uses them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidationTest,
    ::testing::Values(ValidationCase{"LimitsJustFit", 1023, 1024, false, false, 0x11, 0x13, TRUE, true, true},
                      ValidationCase{"LimitsMeetTheRing", 1024, 1024, false, false, 0x11, 0x13, TRUE, false, false},
                      ValidationCase{"XoffLimIsTheRing", 0, 2048, false, false, 0x11, 0x13, TRUE, false, false},
                      ValidationCase{"XoffLimLeavesOne", 0, 2047, false, false, 0x11, 0x13, TRUE, true, true},
                      ValidationCase{"SameCharsWithOutX", 10, 10, true, false, 0x11, 0x11, TRUE, false, false},
                      ValidationCase{"SameCharsWithInX", 10, 10, false, true, 0x11, 0x11, TRUE, false, false},
                      ValidationCase{"SameCharsUnused", 10, 10, false, false, 0x11, 0x11, TRUE, true, true},
                      ValidationCase{"SoftwareFlow", 10, 10, true, true, 0x11, 0x13, TRUE, true, true},
                      ValidationCase{"HardwareRefuses", 10, 10, false, false, 0x11, 0x13, FALSE, false, true}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return std::string(info.param.name); });

// ops is the exact expected sequence; an empty list means that neither line may be touched.
struct LineModeCase {
  const char* name;
  DWORD dtrControl;
  DWORD rtsControl;
  std::vector<HwOp> ops;
};

class LineModeTest : public LineSettingsTest, public ::testing::WithParamInterface<LineModeCase> {};

TEST_P(LineModeTest, ControlModesDriveDtrAndRts) {
  DCB dcb = GetDcb(open_);
  dcb.fDtrControl = GetParam().dtrControl;
  dcb.fRtsControl = GetParam().rtsControl;
  ASSERT_TRUE(SetDcb(open_, dcb));
  EXPECT_EQ(LineOps(), GetParam().ops);
}

// The Toggle row gives DTR the value 3, which is none of the modes in the other rows, and expects
// the line to be left as it was.
INSTANTIATE_TEST_SUITE_P(
    Modes, LineModeTest,
    ::testing::Values(LineModeCase{"Disable", DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, {HwOp::DtrOff, HwOp::RtsOff}},
                      LineModeCase{"Enable", DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, {HwOp::DtrOn, HwOp::RtsOn}},
                      LineModeCase{"Toggle", 3, RTS_CONTROL_TOGGLE, {}},
                      // An empty ring is drained: handshake raises both lines.
                      LineModeCase{"HandshakeDrained", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_HANDSHAKE,
                                   {HwOp::DtrOn, HwOp::RtsOn}}),
    [](const ::testing::TestParamInfo<LineModeCase>& info) { return std::string(info.param.name); });

TEST_F(LineSettingsTest, HandshakeFollowsTheRingAtOnce) {
  Receive(std::vector<BYTE>(1900, 'a'));  // free 148 <= XoffLim 256
  DCB dcb = GetDcb(open_);
  // Lowered from the default 1024 so that the 900 bytes left later lie between the limits: more
  // than 500 are queued, yet 1148 are free, well above XoffLim 256. With 1024 the ring would
  // already count as drained and the lines would rise.
  dcb.XonLim = 500;
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  hw().ClearCalls();
  ASSERT_TRUE(SetDcb(open_, dcb));
  EXPECT_EQ(LineOps(), (std::vector<HwOp>{HwOp::DtrOff, HwOp::RtsOff}));
  EXPECT_TRUE(FlowFlagSet(port_, kDtrDropped));
  EXPECT_TRUE(FlowFlagSet(port_, kRtsDropped));

  // The same request again must not repeat the drop, since the flags already record it.
  hw().ClearCalls();
  ASSERT_TRUE(SetDcb(open_, dcb));
  EXPECT_TRUE(LineOps().empty()) << "nearly full and already dropped: left alone";

  // Between the limits the previous state holds, so a fresh apply neither raises nor drops the
  // lines.
  ASSERT_EQ(ReadNow(open_, 1000).size(), 1000u);  // 900 bytes: between the limits
  hw().ClearCalls();
  ASSERT_TRUE(SetDcb(open_, dcb));
  EXPECT_TRUE(LineOps().empty());
  EXPECT_TRUE(FlowFlagSet(port_, kDtrDropped));

  // The purge brings the queue to 0, below XonLim. This path raises RTS before DTR, the reverse of
  // the order a set-DCB request uses.
  Purge(open_, PURGE_RXCLEAR);  // drained: raised again
  EXPECT_EQ(LineOps(), (std::vector<HwOp>{HwOp::RtsOn, HwOp::DtrOn}));
  EXPECT_FALSE(FlowFlagSet(port_, kDtrDropped));
}

// In toggle mode applying the settings leaves RTS alone, and a write raises it around the data.
// Only the first and last calls are checked, so the number of switches in between is free, but RTS
// must be down again when COM_Write returns.
TEST_F(LineSettingsTest, RtsToggleIsLeftToTheTransmitPath) {
  DCB dcb = GetDcb(open_);
  dcb.fRtsControl = RTS_CONTROL_TOGGLE;
  ASSERT_TRUE(SetDcb(open_, dcb));
  EXPECT_TRUE(hw().Ops({HwOp::RtsOn, HwOp::RtsOff}).empty());
  const std::vector<BYTE> bytes = Pattern(2);
  ASSERT_EQ(COM_Write(open_, bytes.data(), 2), 2u);
  const auto ops = hw().Ops({HwOp::RtsOn, HwOp::RtsOff});
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.front(), HwOp::RtsOn);
  EXPECT_EQ(ops.back(), HwOp::RtsOff);
}

}  // namespace
}  // namespace coretest
