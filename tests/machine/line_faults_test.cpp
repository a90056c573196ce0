// What a receiver samples of a character that crosses a faulty line: bit
// errors, a receiver clock off its rate, and the seeded draws behind them.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "machine/uart16550/line_faults.h"
#include "machine/uart16550/registers.h"

namespace machine::uart16550 {
namespace {

// These are line control values: the low two bits give 5 to 8 data bits, 0x04 lengthens the stop,
// 0x08 turns parity on and 0x10 makes it even. The 0x04 bit means one and a half stop bits with
// five data bits, as in k5N15, and two with eight, as in k8N2.
constexpr std::uint8_t k8N1 = 0x03, k8E1 = 0x1B, k5N1 = 0x00, k5N15 = 0x04, k7N1 = 0x02, k8N2 = 0x07;
constexpr std::uint8_t kFe = Lsr::kFramingError, kPe = Lsr::kParityError, kBi = Lsr::kBreak;

struct FrameCase {
  const char* name;
  LineFormat tx;
  LineFormat rx;
  std::uint8_t sent;
  // A fraction of the bit rate, positive when the receiver runs fast: 0.04 is four percent fast.
  double skew;
  // The positions after the data depend on the format: bit 9 is the stop bit in 8N1 but the parity
  // bit in 8E1.
  std::uint32_t flipped;  // frame bits: 0 start, 1.. data, then parity and stop
  // False when the receiver finds no start bit at all; the value and errors of such a row are not
  // compared.
  bool received;
  std::uint8_t value;
  std::uint8_t errors;
};

class SampledFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(SampledFrame, IsWhatTheReceiverSees) {
  const FrameCase& c = GetParam();
  const std::optional<ReceivedChar> got = SampleFrame(c.tx, c.sent, c.rx, c.skew, c.flipped);
  // This must be an ASSERT, since the lines below dereference the result.
  ASSERT_EQ(got.has_value(), c.received);
  if (!got) return;
  EXPECT_EQ(got->value, c.value);
  EXPECT_EQ(got->errors, c.errors);
}

// Data goes out lowest bit first, after the start bit, so flipping frame bit 1 changes d0 and 0xA5
// becomes 0xA4. In the skewed rows a sample at receiver bit n + 0.5 lands at about (n + 0.5) / (1
// + skew) sender bits. At 6 % fast, the stop sample 9.5 falls at 8.96, still in d7, which is 0 for
// 0x55: a framing error with the value intact. At 6 % slow, the d7 sample 8.5 falls at 9.04, in
// the stop bit, so d7 reads 1 and 0x55 becomes 0xD5.
INSTANTIATE_TEST_SUITE_P(
    Faults, SampledFrame,
    ::testing::Values(
        FrameCase{"Clean", {1, k8N1}, {1, k8N1}, 0xA5, 0, 0, true, 0xA5, 0},
        FrameCase{"DataBitFlipped", {1, k8N1}, {1, k8N1}, 0xA5, 0, 1u << 1, true, 0xA4, 0},
        FrameCase{"DataBitFlippedUnderParity", {1, k8E1}, {1, k8E1}, 0x41, 0, 1u << 2, true, 0x43, kPe},
        FrameCase{"ParityBitFlipped", {1, k8E1}, {1, k8E1}, 0x41, 0, 1u << 9, true, 0x41, kPe},
        FrameCase{"TwoDataBitsKeepParity", {1, k8E1}, {1, k8E1}, 0x41, 0, (1u << 1) | (1u << 2), true, 0x42, 0},
        FrameCase{"StopBitFlipped", {1, k8N1}, {1, k8N1}, 0x5A, 0, 1u << 9, true, 0x5A, kFe},
        FrameCase{"SecondStopBitIsNotSampled", {1, k8N2}, {1, k8N2}, 0x5A, 0, 1u << 10, true, 0x5A, 0},
        FrameCase{"ZeroWithItsStopBitFlippedIsABreak", {1, k8N1}, {1, k8N1}, 0x00, 0, 1u << 9, true, 0x00,
                  kBi | kFe},
        // The receiver starts at the first space bit instead (d1 of 0xA5)
        // and reads the rest of the frame and the marking line after it.
        FrameCase{"StartBitFlipped", {1, k8N1}, {1, k8N1}, 0xA5, 0, 1u << 0, true, 0xE9, 0},
        FrameCase{"StartBitFlippedOnAllMarks", {1, k8N1}, {1, k8N1}, 0xFF, 0, 1u << 0, false, 0, 0},
        FrameCase{"FiveBitsHalfStopFlipped", {1, k5N15}, {1, k5N15}, 0x15, 0, 1u << 7, true, 0x15, 0},
        FrameCase{"FiveBitsFirstStopFlipped", {1, k5N15}, {1, k5N15}, 0x15, 0, 1u << 6, true, 0x15, kFe},
        // 16x sampling at mid-bit: 8N1 holds within about 5 % either way.
        FrameCase{"ReceiverFourPercentFast", {1, k8N1}, {1, k8N1}, 0x55, 0.04, 0, true, 0x55, 0},
        FrameCase{"ReceiverSixPercentFast", {1, k8N1}, {1, k8N1}, 0x55, 0.06, 0, true, 0x55, kFe},
        FrameCase{"ReceiverFourPercentSlow", {1, k8N1}, {1, k8N1}, 0x55, -0.04, 0, true, 0x55, 0},
        FrameCase{"ReceiverSixPercentSlow", {1, k8N1}, {1, k8N1}, 0x55, -0.06, 0, true, 0xD5, 0},
        FrameCase{"SevenBitsToleratesMore", {1, k7N1}, {1, k7N1}, 0x2A, 0.06, 0, true, 0x2A, 0},
        FrameCase{"FiveBitsFast", {1, k5N1}, {1, k5N1}, 0x0A, 0.12, 0, true, 0x1A, kFe},
        FrameCase{"StoppedClock", {0, k8N1}, {1, k8N1}, 0x41, 0, 0, true, 0, kFe}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// Without faults the sampling agrees with the plain decode of a mismatched format.
TEST(SampledFrameWithoutFaults, AgreesWithTheLineDecode) {
  // Divisors 1, 2 and 3 give mismatched rates and the control values give mismatched frames; each
  // format is paired with each, itself included. 0x0B is eight data bits with odd parity.
  const LineFormat formats[] = {{1, k8N1}, {2, k8N1}, {1, k8E1}, {1, k7N1}, {1, k5N1}, {3, k8N2}, {1, 0x0B}};
  for (const LineFormat& tx : formats) {
    for (const LineFormat& rx : formats) {
      for (unsigned value : {0x00u, 0x03u, 0x41u, 0x7Fu, 0xA5u, 0xFFu}) {
        const std::optional<ReceivedChar> got = SampleFrame(tx, static_cast<std::uint8_t>(value), rx, 0, 0);
        const ReceivedChar want = DecodeOnLine(tx, static_cast<std::uint8_t>(value), rx);
        // With no bit flipped the start bit is always there, so even 0xFF, which has no other
        // space bit in 8N1, must yield a character.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->value, want.value) << int{tx.divisor} << "/" << int{tx.lcr} << " to " << int{rx.divisor}
                                          << "/" << int{rx.lcr} << " value " << value;
        EXPECT_EQ(got->errors, want.errors) << int{tx.divisor} << "/" << int{tx.lcr} << " to " << int{rx.divisor}
                                            << "/" << int{rx.lcr} << " value " << value;
      }
    }
  }
}

// Whole runs of eight draws are compared, so a single chance match between two sequences does not
// fail the test.
TEST(FaultGenerator, RepeatsForOneSeedAndStreamAndPartsForAnother) {
  auto draw = [](std::uint64_t seed, std::uint64_t stream) {
    FaultGenerator g(seed, stream);
    std::vector<std::uint64_t> out;
    for (int i = 0; i < 8; ++i) out.push_back(g.Next());
    return out;
  };
  EXPECT_EQ(draw(7, 1), draw(7, 1));
  EXPECT_NE(draw(7, 1), draw(7, 2));
  EXPECT_NE(draw(7, 1), draw(8, 1));
}

// Both generators start alike. The certain chance uses one draw, which the single Next() on b
// matches; had a chance of 0 or -1 drawn as well, a would be ahead and the last comparison would
// fail. A fault left unset therefore does not shift the draws of the others.
TEST(FaultGenerator, AnUnsetChanceDrawsNothing) {
  FaultGenerator a(3, 0);
  FaultGenerator b(3, 0);
  EXPECT_FALSE(a.Chance(0));
  EXPECT_FALSE(a.Chance(-1));
  EXPECT_TRUE(a.Chance(1));
  b.Next();
  EXPECT_EQ(a.Next(), b.Next());
}

struct CrossCase {
  const char* name;
  LineFaults faults;
  CrossedChar::Fate fate;
  // Compared only when the fate is kReceived; rows with another fate leave it 0.
  std::uint8_t errors;  // of a received character
  bool glitch;
};

class CrossingFaults : public ::testing::TestWithParam<CrossCase> {};

TEST_P(CrossingFaults, EveryCharacterMeetsACertainFault) {
  const CrossCase& c = GetParam();
  LineFaultInjector injector(c.faults, 0);
  // One injector serves all the rounds and its generator moves on between them, so the outcome has
  // to hold whatever is drawn.
  for (int i = 0; i < 20; ++i) {
    const CrossedChar got = injector.Cross({1, k8N1}, 0x5A, {1, k8N1});
    ASSERT_EQ(got.fate, c.fate) << i;
    if (got.fate == CrossedChar::Fate::kReceived) {
      EXPECT_EQ(got.received.errors, c.errors) << i;
    }
    if (c.glitch) {
      EXPECT_NE(got.glitch & Msr::kDeltas, 0) << i;
      // Clearing the lowest set bit leaves zero only when a single bit was set: 0x02 & 0x01 is 0,
      // while 0x03 & 0x02 is not.
      EXPECT_EQ(got.glitch & (got.glitch - 1), 0) << "one input pulses";
    } else {
      EXPECT_EQ(got.glitch, 0) << i;
    }
  }
}

LineFaults With(double LineFaults::*field, double value) {
  LineFaults f;
  f.*field = value;
  return f;
}

// The None row is the baseline: default settings must leave the character untouched. FastClock
// relies on 0x5A having a 0 as its top bit, because the early stop sample lands there and must
// read a space.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CrossingFaults,
    ::testing::Values(CrossCase{"None", {}, CrossedChar::Fate::kReceived, 0, false},
                      CrossCase{"Drop", With(&LineFaults::dropRate, 1), CrossedChar::Fate::kDropped, 0, false},
                      CrossCase{"Overrun", With(&LineFaults::overrunRate, 1), CrossedChar::Fate::kOverrun, 0, false},
                      CrossCase{"Break", With(&LineFaults::breakRate, 1), CrossedChar::Fate::kReceived, kBi, false},
                      CrossCase{"Glitch", With(&LineFaults::glitchRate, 1), CrossedChar::Fate::kReceived, 0, true},
                      CrossCase{"FastClock", With(&LineFaults::clockSkew, 0.08), CrossedChar::Fate::kReceived, kFe,
                                false}),
    [](const ::testing::TestParamInfo<CrossCase>& info) { return std::string(info.param.name); });

// A rate is a rate: over many characters the errored share is near what it
// asks (the draw is seeded, so the count is the same every run).
TEST(CrossingFaults, ABitErrorRateErrsAboutThatShareOfCharacters) {
  LineFaults faults;
  faults.bitErrorRate = 1e-3;
  // A fixed seed makes the count repeatable, so the bounds below cannot fail now and then by
  // chance.
  faults.seed = 7;
  LineFaultInjector injector(faults, 0);
  const int kChars = 200000;
  int changed = 0;
  for (int i = 0; i < kChars; ++i) {
    const CrossedChar got = injector.Cross({1, k8N1}, 0x5A, {1, k8N1});
    // A character counts once however many of its bits were hit, and also when it did not arrive
    // or arrived with the right value but an error bit, as after a flipped stop bit.
    if (got.fate != CrossedChar::Fate::kReceived || got.received.value != 0x5A || got.received.errors) ++changed;
  }
  // Ten bits a character: about 1 % of the characters.
  EXPECT_GT(changed, kChars / 100 * 8 / 10);
  // The chance of at least one flip in ten bits is 1 - 0.999^10, about 0.00996, so some 1990 of
  // the 200000 characters should differ. The bounds lie 20 % either side of 2000, at 1600 and
  // 2400.
  EXPECT_LT(changed, kChars / 100 * 12 / 10);
}

}  // namespace
}  // namespace machine::uart16550
