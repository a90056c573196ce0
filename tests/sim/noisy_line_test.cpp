// Noise under the simulator: its seed fixes the line faults as it fixes the
// schedule, a noisy run replays exactly, and the stream check lets a fault
// through only where the application was told of it or no receiver could be.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "devmgr/comm_api.h"
#include "machine/fibers.h"
#include "machine/sim_choices.h"
#include "machine/uart16550/line_faults.h"
#include "machine/uart16550/registers.h"
#include "tests/sim/scenario.h"

namespace sim {
namespace {

namespace sim_choices = machine::sim_choices;
using machine::uart16550::CrossedChar;
using machine::uart16550::LineFaultInjector;
using machine::uart16550::LineFaults;
using machine::uart16550::LineFormat;

// Parity is on, so one flipped data bit shows as an error at the receiver; it takes an even number
// of flips to pass unseen.
constexpr LineFormat k8E1 = {1, 0x1B};

// The simulator's seed back to off whatever a case left it at.
class SimSeed : public ::testing::Test {
 protected:
  // The seed is global state. TearDown runs even when an ASSERT ends a case early, so the next
  // test does not inherit it.
  void TearDown() override { sim_choices::SetSeed(0); }
};

// What an injector made with `faults` draws of `n` characters.
std::vector<std::uint16_t> Draws(const LineFaults& faults, std::uint64_t stream, int n) {
  // A fresh injector for each call starts its draws over, so two results can be compared from the
  // first character on.
  LineFaultInjector injector(faults, stream);
  std::vector<std::uint16_t> out;
  for (int i = 0; i < n; ++i) {
    const CrossedChar c = injector.Cross(k8E1, static_cast<std::uint8_t>(i), k8E1);
    // Packs one character's outcome into a word that is only compared for equality: fate from bit
    // 12, glitch and error bits from bit 8, the value below. With fate and glitch 0, value 0x41
    // with error bits 0x04 gives 0x0441.
    out.push_back(static_cast<std::uint16_t>((static_cast<unsigned>(c.fate) << 12) | (c.glitch << 8) |
                                             (c.received.value ^ (c.received.errors << 8))));
  }
  return out;
}

LineFaults Noisy(std::uint64_t seed) {
  LineFaults faults;
  faults.bitErrorRate = 0.02;
  faults.dropRate = 0.05;
  faults.breakRate = 0.05;
  faults.glitchRate = 0.05;
  faults.seed = seed;
  return faults;
}

TEST_F(SimSeed, FixesTheFaultsInPlaceOfTheirOwnSeed) {
  struct Case {
    std::uint64_t simSeed;  // 0: no simulator seed
    std::uint64_t configured;
  };
  // The pairs that share simulator seed 12345 differ only in the configured seed and must end at
  // the same effective one; the pairs with 0 must each keep their own.
  for (const Case c : {Case{0, 7}, Case{0, 8}, Case{12345, 7}, Case{12345, 8}, Case{54321, 7}}) {
    SCOPED_TRACE("simulator seed " + std::to_string(c.simSeed) + ", configured " + std::to_string(c.configured));
    sim_choices::SetSeed(c.simSeed);
    const std::uint64_t expected = c.simSeed != 0 ? sim_choices::LineFaultSeed() : c.configured;
    EXPECT_EQ(machine::uart16550::EffectiveFaultSeed(c.configured), expected);
    // Read before the injector is built, so that seeding it is covered as well as the 400
    // crossings.
    const std::uint64_t drawsBefore = sim_choices::Draws();
    LineFaultInjector injector(Noisy(c.configured), 1);
    EXPECT_EQ(injector.Settings().seed, expected);
    const std::vector<std::uint16_t> made = Draws(Noisy(c.configured), 1, 400);
    EXPECT_EQ(sim_choices::Draws(), drawsBefore) << "the faults draw from their own generator, not the schedule's";
    // With the simulator's seed off an injector keeps the seed it is given, so passing `expected`
    // rebuilds by hand the faults made above. `made` has to be drawn before this line.
    sim_choices::SetSeed(0);
    EXPECT_EQ(made, Draws(Noisy(expected), 1, 400)) << "the faults are those of the seed they were given";
  }
}

TEST_F(SimSeed, DifferentSeedsGiveDifferentFaultsAndLineSidesDrawApart) {
  sim_choices::SetSeed(12345);
  // The configured seed stays 7 in all three calls; only the stream number or the simulator's seed
  // varies, so a difference can come from nothing else.
  const std::vector<std::uint16_t> one = Draws(Noisy(7), 1, 400);
  const std::vector<std::uint16_t> otherSide = Draws(Noisy(7), 2, 400);
  sim_choices::SetSeed(54321);
  const std::vector<std::uint16_t> otherSeed = Draws(Noisy(7), 1, 400);
  EXPECT_NE(one, otherSide);
  EXPECT_NE(one, otherSeed);
}

// A character the noise changed with no error bit is flagged, and no other.
TEST(LineNoise, FlagsWhatTheReceiverCannotSee) {
  LineFaults faults;
  faults.bitErrorRate = 0.2;
  faults.seed = 99;
  LineFaultInjector injector(faults, 1);
  int unseen = 0;
  for (int i = 0; i < 4000; ++i) {
    // 37 is odd, so the product modulo 256 takes each byte value once in 256 characters; i = 7
    // sends 259 - 256 = 3.
    const std::uint8_t sent = static_cast<std::uint8_t>(i * 37);
    const CrossedChar c = injector.Cross(k8E1, sent, k8E1);
    const bool changedSilently =
        c.fate == CrossedChar::Fate::kReceived && c.received.errors == 0 && c.received.value != sent;
    // Compared both ways: a silent change left unflagged fails, and so does a flag on a character
    // that was dropped, intact or marked with an error.
    ASSERT_EQ(c.unseen, changedSilently) << "character " << i;
    unseen += c.unseen ? 1 : 0;
  }
  // Without this the loop would also pass if no silent change ever came up.
  EXPECT_GT(unseen, 0) << "at this rate even numbers of flipped bits come";
}

// The stream check over hand-made streams: two chunks of 64 bytes.
struct CheckCase {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> edit;  // what the line did
  // Each entry is {from, to, error bits}, with positions counted in the stream that came, not in
  // the one written.
  std::vector<ToldError> told;
  Noise noise;
  std::uint64_t dropped;  // the model's counters
  std::uint64_t unseen;
  bool holds;
  // What the alignment finds, told or not. These stay 0 when the streams cannot be aligned.
  std::uint64_t lost, changed, extra;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CheckCase.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

// The check only asks whether a rate is above 0, so the size of these does not matter.
const Noise kBitErrors{1e-3, 0, 0, 0, 0, 1};
const Noise kDrops{0, 1e-3, 0, 0, 0, 1};
const Noise kOverruns{0, 0, 1e-3, 0, 0, 1};
const Noise kBreaks{0, 0, 0, 1e-3, 0, 1};

// Later positions shift down by one: Erase 30 and then Erase 32 removes the bytes first at 30 and
// 33.
void Erase(std::vector<std::uint8_t>& s, std::size_t at) { s.erase(s.begin() + static_cast<long>(at)); }

// A report covers positions from one before `from` up to 15 past `to`, a FIFO's worth. Told {40,
// 60}, a change at 70 is covered (70 < 76); told {0, 40}, one at 100 is not (100 >= 56). A swap
// counts as two changes, cost 2, being cheaper than a loss and an extra, cost 3. Clearing all 128
// bytes stays within the 160 losses looked across, while 40 added bytes exceed the 32 extras, so
// nothing is counted.
const CheckCase kCheckCases[] = {
    {"clean", [](auto&) {}, {}, kBitErrors, 0, 0, true, 0, 0, 0},
    {"lost_on_the_line_and_counted", [](auto& s) { Erase(s, 30); }, {}, kDrops, 1, 0, true, 1, 0, 0},
    {"two_lost_close_together", [](auto& s) { Erase(s, 30), Erase(s, 32); }, {}, kDrops, 2, 0, true, 2, 0, 0},
    {"lost_with_nothing_to_count_it", [](auto& s) { Erase(s, 30); }, {}, kDrops, 0, 0, false, 1, 0, 0},
    {"lost_and_overrun_told", [](auto& s) { Erase(s, 30); }, {{20, 40, CE_OVERRUN}}, kOverruns, 0, 0, true, 1, 0, 0},
    {"lost_and_overrun_told_long_before", [](auto& s) { Erase(s, 100); }, {{0, 40, CE_OVERRUN}}, kOverruns, 0, 0,
     false, 1, 0, 0},
    {"changed_and_parity_told", [](auto& s) { s[70] ^= 0x04; }, {{64, 80, CE_RXPARITY}}, kBitErrors, 0, 0, true, 0,
     1, 0},
    {"changed_and_told_a_fifo_later", [](auto& s) { s[70] ^= 0x04; }, {{40, 60, CE_FRAME}}, kBitErrors, 0, 0, true,
     0, 1, 0},
    {"changed_untold", [](auto& s) { s[70] ^= 0x04; }, {}, kBitErrors, 0, 0, false, 0, 1, 0},
    {"changed_untold_where_the_line_could_not_show_it", [](auto& s) { s[70] ^= 0x06; }, {}, kBitErrors, 0, 1, true, 0,
     1, 0},
    {"changed_and_told_long_before", [](auto& s) { s[100] ^= 0x04; }, {{0, 40, CE_RXPARITY}}, kBitErrors, 0, 0, false,
     0, 1, 0},
    {"changed_and_told_an_overrun_only", [](auto& s) { s[70] ^= 0x04; }, {{64, 80, CE_OVERRUN}}, kBitErrors, 0, 0,
     false, 0, 1, 0},
    {"break_in_place_of_a_character", [](auto& s) { s[12] = 0; }, {{0, 20, CE_BREAK}}, kBreaks, 0, 0, true, 0, 1, 0},
    {"break_told_where_none_is_set", [](auto& s) { s[12] = 0; }, {{0, 20, CE_BREAK}}, kDrops, 0, 0, false, 0, 1, 0},
    {"overrun_told_where_none_is_set", [](auto& s) { Erase(s, 30); }, {{20, 40, CE_OVERRUN}}, kDrops, 1, 0, false, 1,
     0, 0},
    {"dropped_where_no_drop_is_set", [](auto& s) { Erase(s, 30); }, {}, kBreaks, 1, 0, false, 1, 0, 0},
    {"duplicated_untold", [](auto& s) { s.insert(s.begin() + 50, s[50]); }, {}, kDrops, 0, 0, false, 0, 0, 1},
    {"reordered_untold", [](auto& s) { std::swap(s[90], s[91]); }, {}, kDrops, 0, 0, false, 0, 2, 0},
    {"all_lost_uncounted", [](auto& s) { s.clear(); }, {}, kDrops, 0, 0, false, 128, 0, 0},
    {"made_up_bytes_past_what_is_looked_across", [](auto& s) { s.insert(s.end(), 40, 0x55); }, {}, kDrops, 0, 0,
     false, 0, 0, 0},
};

class NoisyStreamCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(NoisyStreamCheck, LetsAFaultThroughOnlyWhereItIsTold) {
  const CheckCase& c = GetParam();
  // The table's positions rest on these sizes: s[70] is byte 6 of the second chunk.
  const std::vector<std::size_t> written = {64, 64};
  std::vector<std::uint8_t> got;
  for (std::size_t i = 0; i < written.size(); ++i) {
    for (std::size_t j = 0; j < written[i]; ++j) got.push_back(ChunkByte(i, j));
  }
  c.edit(got);
  std::uint32_t errors = 0;
  for (const ToldError& told : c.told) errors |= told.errors;
  LineTally tally;
  // The tally goes both ways: `dropped` and `unseen` are allowances the check reads, so they are
  // set before the call, and it adds the differences it finds to the other counts.
  tally.dropped = c.dropped;
  tally.unseen = c.unseen;
  const std::vector<std::string> failures =
      CheckNoisyStream("COM1 to COM2", written, got, c.told, errors, c.noise, tally);
  std::string report;
  for (const std::string& line : failures) report += "  " + line + "\n";
  EXPECT_EQ(failures.empty(), c.holds) << report;
  EXPECT_EQ(tally.lost, c.lost);
  EXPECT_EQ(tally.changed, c.changed);
  EXPECT_EQ(tally.extra, c.extra);
}

// The case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, NoisyStreamCheck, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<const Scenario*> NoisyScenarios() {
  std::vector<const Scenario*> noisy;
  for (const Scenario& s : Scenarios()) {
    // The pointers stay good because Scenarios() returns a reference to a table that lives as long
    // as the program; `s` must remain a reference too.
    if (s.noise.Any()) noisy.push_back(&s);
  }
  return noisy;
}

// A noisy run is its seed: the same faults and the same trace again, other
// faults under another seed; without a simulator seed, the cable's own.
TEST(NoisyReplay, TheSameSeedMeetsTheSameFaults) {
  if (!machine::FibersOn()) GTEST_SKIP() << "the simulator runs on the fiber scheduler";
  // An empty list would let the loop below pass without running anything.
  ASSERT_FALSE(NoisyScenarios().empty());
  for (const Scenario* s : NoisyScenarios()) {
    SCOPED_TRACE(s->name);
    const Outcome first = sim::Run(*s, 777);
    const Outcome again = sim::Run(*s, 777);
    const Outcome other = sim::Run(*s, 778);
    Scenario ownSeed = *s;
    // Only the cable's seed differs from the scenario's, so the runs with `ownSeed` show whether
    // that seed is used.
    ownSeed.noise.seed = s->noise.seed + 1;
    const Outcome overridden = sim::Run(ownSeed, 777);
    // The message is evaluated only on failure, when front() has an element to return.
    ASSERT_TRUE(first.failures.empty()) << first.failures.front();
    EXPECT_EQ(first.hash, again.hash);
    EXPECT_EQ(first.draws, again.draws);
    EXPECT_TRUE(first.toCom2 == again.toCom2) << Describe(first.toCom2) << "\n" << Describe(again.toCom2);
    EXPECT_TRUE(first.toCom1 == again.toCom1) << Describe(first.toCom1) << "\n" << Describe(again.toCom1);
    EXPECT_NE(first.hash, other.hash);
    EXPECT_EQ(first.hash, overridden.hash) << "under a simulator seed the cable's own seed is not drawn from";
    EXPECT_TRUE(first.toCom2 == overridden.toCom2);

    // Seed 0 turns the simulator's choices off: no schedule draws are made, yet the cable still
    // has its faults, now from its own seed.
    const Outcome machineOrder = sim::Run(*s, 0);
    const Outcome machineOrderAgain = sim::Run(*s, 0);
    const Outcome machineOrderOwnSeed = sim::Run(ownSeed, 0);
    EXPECT_EQ(machineOrder.draws, 0u);
    EXPECT_EQ(machineOrder.hash, machineOrderAgain.hash);
    EXPECT_TRUE(machineOrder.toCom2 == machineOrderAgain.toCom2);
    EXPECT_NE(machineOrder.hash, machineOrderOwnSeed.hash)
        << "without a simulator seed the cable's own picks the faults";
  }
}

// The rates are such that a run meets a handful of each fault it has set.
TEST(NoisyReplay, ARunMeetsItsFaults) {
  if (!machine::FibersOn()) GTEST_SKIP() << "the simulator runs on the fiber scheduler";
  for (const Scenario* s : NoisyScenarios()) {
    SCOPED_TRACE(s->name);
    // Summed over three seeds and both directions, since one run may miss a kind. At a bit error
    // rate of 2e-4, 1150 characters of 11 bits meet about 2.5 errors each way, so about 15 over
    // the six streams.
    LineTally met;
    for (std::uint64_t seed : {1ull, 2ull, 3ull}) {
      const Outcome outcome = sim::Run(*s, seed);
      met += outcome.toCom2;
      met += outcome.toCom1;
    }
    struct Met {
      double rate;
      std::uint64_t count;
    };
    // A flipped bit may show as either a parity or a framing error, so the two are counted
    // together.
    const Met kinds[] = {{s->noise.bitErrorRate, met.parityErrors + met.framingErrors},
                         {s->noise.dropRate, met.dropped},
                         {s->noise.breakRate, met.breaks},
                         {s->noise.overrunRate, met.overruns},
                         {s->noise.glitchRate, met.glitches}};
    for (const Met& kind : kinds) {
      // A rate of 0 asserts nothing here; CheckNoisyStream, called within Run, is what rejects
      // errors the cable has no fault set for.
      if (kind.rate > 0) {
        EXPECT_GT(kind.count, 0u) << Describe(met);
      }
    }
  }
}

}  // namespace
}  // namespace sim
