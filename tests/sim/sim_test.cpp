// The simulator's scenarios under a few seeds each (make simulate runs many):
// every invariant holds, and a seed replays to the same trace.
#include <gtest/gtest.h>

#include <string>

#include "machine/fibers.h"
#include "tests/sim/scenario.h"

namespace sim {
namespace {

struct SeededRun {
  const char* scenario;
  std::uint64_t seed;  // 0: the machine's own order
};

void PrintTo(const SeededRun& run, std::ostream* out) { *out << run.scenario << " seed " << run.seed; }

class SimulatedRun : public ::testing::TestWithParam<SeededRun> {};

TEST_P(SimulatedRun, KeepsItsInvariants) {
  if (!machine::FibersOn()) GTEST_SKIP() << "the simulator runs on the fiber scheduler";
  const Scenario* scenario = FindScenario(GetParam().scenario);
  ASSERT_NE(scenario, nullptr);
  if (scenario->knownFault != nullptr) GTEST_SKIP() << "a known fault: " << scenario->knownFault;
  const Outcome outcome = sim::Run(*scenario, GetParam().seed);
  ASSERT_TRUE(outcome.ran) << (outcome.failures.empty() ? "" : outcome.failures.front());
  std::string report;
  for (const std::string& line : outcome.failures) report += "  " + line + "\n";
  EXPECT_TRUE(outcome.failures.empty()) << report << "replay: " << ReplayCommand(*scenario, GetParam().seed);
  EXPECT_GT(outcome.entries, 1000u) << "the run's accesses are traced";
}

std::vector<SeededRun> Runs() {
  std::vector<SeededRun> runs;
  for (const Scenario& s : Scenarios()) {
    for (std::uint64_t seed : {0ull, 1ull, 2ull, 3ull}) runs.push_back({s.name, seed});
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SimulatedRun, ::testing::ValuesIn(Runs()), [](const auto& info) {
  std::string name = std::string(info.param.scenario) + "_seed" + std::to_string(info.param.seed);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
});

// A seed is its run: the same trace hash and the same number of choices,
// whether or not the run writes its trace out.
TEST(SimulatedReplay, TheSameSeedGivesTheSameTrace) {
  if (!machine::FibersOn()) GTEST_SKIP() << "the simulator runs on the fiber scheduler";
  const Scenario& scenario = Scenarios().front();
  const Outcome first = sim::Run(scenario, 12345);
  RunOptions writing;
  writing.tracePath = ::testing::TempDir() + "sim_replay_trace.txt";
  writing.vcdPrefix = ::testing::TempDir() + "sim_replay";
  const Outcome again = sim::Run(scenario, 12345, writing);
  const Outcome other = sim::Run(scenario, 54321);
  EXPECT_EQ(first.hash, again.hash);
  EXPECT_EQ(first.entries, again.entries);
  EXPECT_EQ(first.draws, again.draws);
  EXPECT_GT(first.draws, 0u);
  EXPECT_NE(first.hash, other.hash);
}

}  // namespace
}  // namespace sim
