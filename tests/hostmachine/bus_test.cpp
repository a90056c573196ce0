#include <gtest/gtest.h>

#include <ostream>

#include <vector>

#include "fake_device.h"
#include "machine/machine.h"

namespace {

using hostmachine_test::FakeDevice;
using machine::BusSpace;

struct AttachCase {
  const char* name;
  std::uint64_t base;
  std::uint64_t length;
  bool accepted;
};
// GoogleTest finds this by its name and prints the case name in failures instead of the raw bytes.
void PrintTo(const AttachCase& c, std::ostream* out) { *out << c.name; }


class BusAttachTest : public ::testing::TestWithParam<AttachCase> {};

// 0x3F8..0x3FF is taken before each case.
TEST_P(BusAttachTest, RefusesOverlapEmptyAndOutOfRange) {
  machine::Machine pc;
  FakeDevice first, second;
  ASSERT_TRUE(pc.Io().Attach(0x3F8, 8, &first));
  EXPECT_EQ(GetParam().accepted, pc.Io().Attach(GetParam().base, GetParam().length, &second));
}

// A range covers base up to base + length - 1: 0x3F0 with 8 ends at 0x3F7 and fits below the taken
// range, while 0x3F4 with 8 ends at 0x3FB inside it. 0xFFFF with 2 would need port 0x10000, which
// does not exist.
INSTANTIATE_TEST_SUITE_P(Ranges, BusAttachTest,
                         ::testing::Values(AttachCase{"adjacentBelow", 0x3F0, 8, true},
                                           AttachCase{"adjacentAbove", 0x400, 8, true},
                                           AttachCase{"overlapsStart", 0x3F4, 8, false},
                                           AttachCase{"overlapsEnd", 0x3FF, 2, false},
                                           AttachCase{"inside", 0x3FA, 1, false},
                                           AttachCase{"covers", 0x300, 0x200, false},
                                           AttachCase{"empty", 0x500, 0, false},
                                           AttachCase{"lastPort", 0xFFFF, 1, true},
                                           AttachCase{"pastLastPort", 0xFFFF, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BusTest, ReadsAndWritesReachTheDeviceAtItsOffset) {
  machine::Machine pc;
  FakeDevice uart;
  ASSERT_TRUE(pc.Io().Attach(0x2F8, 8, &uart));
  // Registers are numbered from the attached base: 0x2FD - 0x2F8 is 5, and 0x2FF below is 7.
  uart.Preset(5, 0x60);
  EXPECT_EQ(0x60, pc.Io().Read(0x2FD));
  pc.Io().Write(0x2FF, 0x5A);
  EXPECT_EQ(0x5A, uart.Read(7));
}

TEST(BusTest, UnclaimedAddressesReadFFAndAreCounted) {
  machine::Machine pc;
  EXPECT_EQ(0xFF, pc.Io().Read(0x3F8));
  EXPECT_EQ(0xFF, pc.Memory().Read(0xFED00000));
  pc.Memory().Write(0xFED00000, 1);
  EXPECT_EQ(1u, pc.Accesses().CountsAt(BusSpace::Io, 0x3F8).reads);
  EXPECT_EQ(1u, pc.Accesses().CountsAt(BusSpace::Memory, 0xFED00000).reads);
  EXPECT_EQ(1u, pc.Accesses().CountsAt(BusSpace::Memory, 0xFED00000).writes);
}

TEST(BusTest, DetachedDeviceIsNoLongerReached) {
  machine::Machine pc;
  FakeDevice uart;
  uart.Preset(0, 0x11);
  ASSERT_TRUE(pc.Memory().Attach(0xFEB00000, 8, &uart));
  EXPECT_EQ(0x11, pc.Memory().Read(0xFEB00000));
  // Detach takes the base of the range and returns false once nothing is attached there.
  EXPECT_TRUE(pc.Memory().Detach(0xFEB00000));
  EXPECT_FALSE(pc.Memory().Detach(0xFEB00000));
  EXPECT_EQ(0xFF, pc.Memory().Read(0xFEB00000));
  // The range is free again.
  EXPECT_TRUE(pc.Memory().Attach(0xFEB00000, 8, &uart));
}

// The bus remembers the range it found last: every access still reaches the
// device attached there now.
TEST(BusTest, EachAccessReachesTheDeviceAttachedThereNow) {
  machine::Machine pc;
  FakeDevice a, b, c, below;
  a.Preset(0, 0xA1);
  b.Preset(0, 0xB1);
  c.Preset(0, 0xC1);
  below.Preset(7, 0xD7);
  ASSERT_TRUE(pc.Io().Attach(0x3F8, 8, &a));
  ASSERT_TRUE(pc.Io().Attach(0x2F8, 8, &b));
  EXPECT_EQ(0xA1, pc.Io().Read(0x3F8));
  EXPECT_EQ(0xB1, pc.Io().Read(0x2F8));
  EXPECT_EQ(0xA1, pc.Io().Read(0x3F8));
  EXPECT_EQ(0xFF, pc.Io().Read(0x3F7));  // just below the range found last
  EXPECT_EQ(0xA1, pc.Io().Read(0x3F8));
  EXPECT_EQ(0xFF, pc.Io().Read(0x400));  // just above it
  EXPECT_EQ(0xA1, pc.Io().Read(0x3F8));
  pc.Io().DetachAll(&a);
  EXPECT_EQ(0xFF, pc.Io().Read(0x3F8));
  ASSERT_TRUE(pc.Io().Attach(0x3F8, 8, &c));
  EXPECT_EQ(0xC1, pc.Io().Read(0x3F8));
  pc.Io().Write(0x3F9, 0x42);
  EXPECT_EQ(0x42, c.Read(1));
  EXPECT_EQ(0x00, a.Read(1));
  ASSERT_TRUE(pc.Io().Attach(0x3F0, 8, &below));
  EXPECT_EQ(0xD7, pc.Io().Read(0x3F7));
  EXPECT_TRUE(pc.Io().Detach(0x3F8));
  EXPECT_EQ(0xFF, pc.Io().Read(0x3F8));
  EXPECT_EQ(0xB1, pc.Io().Read(0x2F8));
}

TEST(BusTest, TraceKeepsTheExactSequenceAcrossBothSpaces) {
  machine::Machine pc;
  FakeDevice io, memory;
  ASSERT_TRUE(pc.Io().Attach(0x3F8, 8, &io));
  ASSERT_TRUE(pc.Memory().Attach(0x10000000, 8, &memory));
  io.Preset(5, 0x61);
  pc.Io().Read(0x3F8);  // before the trace: counted, not traced

  pc.Accesses().StartTrace();
  pc.Io().Write(0x3FB, 0x80);
  pc.Memory().Write(0x10000001, 0x42);
  pc.Io().Read(0x3FD);
  pc.Memory().Read(0x10000001);
  pc.Io().Read(0x400);  // unclaimed
  const std::vector<machine::BusAccess> trace = pc.Accesses().StopTrace();
  pc.Io().Read(0x3FD);  // after the trace

  const std::vector<machine::BusAccess> expected = {
      machine::IoWrite(0x3FB, 0x80), machine::MemWrite(0x10000001, 0x42), machine::IoRead(0x3FD, 0x61),
      machine::MemRead(0x10000001, 0x42), machine::IoRead(0x400, 0xFF)};
  EXPECT_EQ(expected, trace);
  // One read inside the trace and one after it: counting does not depend on tracing.
  EXPECT_EQ(2u, pc.Accesses().CountsAt(BusSpace::Io, 0x3FD).reads);
  EXPECT_EQ(1u, pc.Accesses().CountsAt(BusSpace::Io, 0x3FB).writes);
  EXPECT_EQ(0u, pc.Accesses().CountsAt(BusSpace::Io, 0x3FB).reads);
  // The four are 0x3F8, 0x3FD twice and the unclaimed 0x400.
  EXPECT_EQ(4u, pc.Accesses().TotalCounts(BusSpace::Io).reads);
  EXPECT_EQ(1u, pc.Accesses().TotalCounts(BusSpace::Memory).reads);

  pc.Accesses().ResetCounts();
  EXPECT_EQ(0u, pc.Accesses().CountsAt(BusSpace::Io, 0x3FD).reads);
  EXPECT_EQ(0u, pc.Accesses().TotalCounts(BusSpace::Io).reads);
}

}  // namespace
