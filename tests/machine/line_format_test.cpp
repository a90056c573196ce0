/*
 * Checks serial line arithmetic from tables: how long a character lasts for a given divisor and
 * LCR, and what a receiver reads when its format differs from the sender's. Each row becomes a
 * test of its own that builds its formats as plain values and compares the results, so no model or
 * thread takes part.
 */
#include <gtest/gtest.h>

#include "machine/uart16550/line_format.h"
#include "machine/uart16550/registers.h"

namespace machine::uart16550 {
namespace {

struct TimeCase {
  std::uint16_t divisor;
  std::uint8_t lcr;
  // Half bits keep 1.5 stop bits a whole number: 5N1.5 is 1 + 5 + 1.5 = 7.5 bits, so 15.
  unsigned halfBits;
  // Rounded down: 20 half bits at 115200 last 86805.55 ns and the row expects 86805. A divisor of
  // 0 expects 0.
  std::int64_t nanoseconds;
};

class LineCharacterTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(LineCharacterTime, FollowsDivisorWordParityAndStopBits) {
  const TimeCase& c = GetParam();
  const LineFormat format{c.divisor, c.lcr};
  EXPECT_EQ(format.FrameHalfBits(), c.halfBits);
  EXPECT_EQ(format.CharacterTime().count(), c.nanoseconds);
}

INSTANTIATE_TEST_SUITE_P(
    ModelFormats, LineCharacterTime,
    ::testing::Values(TimeCase{1, 0x03, 20, 86805},         // 115200 8N1
                      TimeCase{12, 0x03, 20, 1041666},      // 9600 8N1
                      TimeCase{1, 0x1B, 22, 95486},         // 8E1
                      TimeCase{1, 0x07, 22, 95486},         // 8N2
                      TimeCase{1, 0x04, 15, 65104},         // 5N1.5
                      TimeCase{1, 0x00, 14, 60763},         // 5N1
                      TimeCase{0, 0x03, 20, 0}));           // stopped

struct DecodeCase {
  const char* name;
  LineFormat tx;
  LineFormat rx;
  std::uint8_t sent;
  std::uint8_t value;
  std::uint8_t errors;
};

class LineDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(LineDecode, ReceiverSamplesWhatTheSenderFramed) {
  const DecodeCase& c = GetParam();
  const ReceivedChar got = DecodeOnLine(c.tx, c.sent, c.rx);
  EXPECT_EQ(got.value, c.value);
  EXPECT_EQ(got.errors, c.errors);
}

constexpr std::uint8_t k8N1 = 0x03, k7N1 = 0x02, k8E1 = 0x1B, k8O1 = 0x0B, k8N2 = 0x07;
constexpr std::uint8_t k8Mark = 0x2B, k8Space = 0x3B;

// A stop bit is a 1, so read as bit 7 it turns 0x41 into 0xC1. Read as even parity it is wrong for
// 0x41 (two ones) but right for 0x01 (one). At half speed the start bit spans two receiver bits,
// so bit 0 reads 0 and 0xFF becomes 0xFE.
INSTANTIATE_TEST_SUITE_P(
    ModelCases, LineDecode,
    ::testing::Values(
        DecodeCase{"Same", {1, k8N1}, {1, k8N1}, 0xA5, 0xA5, 0},
        DecodeCase{"SameWithParity", {1, k8E1}, {1, k8E1}, 0x41, 0x41, 0},
        DecodeCase{"EvenToOdd", {1, k8E1}, {1, k8O1}, 0x41, 0x41, Lsr::kParityError},
        DecodeCase{"NoneToEvenSeesStopAsParity", {1, k8N1}, {1, k8E1}, 0x41, 0x41, Lsr::kParityError},
        DecodeCase{"NoneToEvenParityHappensToMatch", {1, k8N1}, {1, k8E1}, 0x01, 0x01, 0},
        DecodeCase{"SevenToEightReadsStopAsBit7", {1, k7N1}, {1, k8N1}, 0x41, 0xC1, 0},
        DecodeCase{"EightToSevenSamplesBit7AsStop", {1, k8N1}, {1, k7N1}, 0x41, 0x41, Lsr::kFramingError},
        DecodeCase{"EightToSevenBit7Set", {1, k8N1}, {1, k7N1}, 0xC1, 0x41, 0},
        DecodeCase{"TwoStopBitsToOne", {1, k8N2}, {1, k8N1}, 0x5A, 0x5A, 0},
        DecodeCase{"MarkToSpace", {1, k8Mark}, {1, k8Space}, 0x12, 0x12, Lsr::kParityError},
        DecodeCase{"HalfSpeedSender", {2, k8N1}, {1, k8N1}, 0xFF, 0xFE, 0},
        DecodeCase{"DoubleSpeedSender", {1, k8N1}, {2, k8N1}, 0x00, 0xF8, 0},
        DecodeCase{"SlowZeroIsABreak", {8, k8N1}, {1, k8N1}, 0x00, 0x00, Lsr::kBreak | Lsr::kFramingError}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace machine::uart16550
