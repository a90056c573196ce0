// On the virtual clock with the fiber scheduler a run is a function of its
// configuration and its inputs: the same transfer twice gives the same run
// trace (every register access, interrupt and application call with its
// virtual time), for each device class.
#include <gtest/gtest.h>

#include <vector>

#include "e2e_support.h"
#include "machine/clock.h"
#include "machine/fibers.h"
#include "machine/run_trace.h"
#include "machine/sim_choices.h"
#include "platform/host/host_kernel.h"

namespace e2e {
namespace {

using machine::run_trace::Entry;
using machine::run_trace::Summary;

class RunRepeats : public E2eTest, public ::testing::WithParamInterface<Device> {
 protected:
  // The trace begins and ends on the machine, where nothing else is ready
  // then, so it holds the same stretch of every run.
  static void OnTheMachine(void (*step)()) { host::RunApplicationCall(0, 0, step); }

  void TearDown() override {
    machine::sim_choices::SetSeed(0);
    E2eTest::TearDown();
  }

  // `seed` 0: the machine's own order.
  Summary RunOnce(std::vector<Entry>* entries, std::uint64_t seed = 0) {
    machine::SetClockMode(machine::ClockMode::kReal);  // a fresh virtual period
    machine::sim_choices::SetSeed(seed);
    Start({{1, GetParam(), Bus::Io, 1, Line::NullModem, Time::Virtual, kLowestTrigger},
           {2, GetParam(), Bus::Io, 1, Line::NullModem, Time::Virtual, ""}});
    if (HasFatalFailure()) return {};
    OnTheMachine([] { machine::run_trace::Start(true); });
    HANDLE one = Open(1);
    HANDLE two = Open(2);
    LineSettings settings;
    settings.rtsCts = true;
    EXPECT_TRUE(SetLine(one, settings));
    EXPECT_TRUE(SetLine(two, settings));
    EXPECT_TRUE(SetTimeouts(one, 20, 0, 200));
    EXPECT_TRUE(SetTimeouts(two, 20, 0, 200));
    const std::vector<BYTE> forward = Pattern(3000, 3);
    const std::vector<BYTE> backward = Pattern(2000, 4);
    const Exchange got = Transfer(one, two, forward, backward);
    EXPECT_TRUE(SameBytes(got.forward, forward));
    EXPECT_TRUE(SameBytes(got.backward, backward));
    EXPECT_TRUE(CloseHandle(one));
    EXPECT_TRUE(CloseHandle(two));
    Summary summary;
    static Summary* out;
    static std::vector<Entry>* kept;
    out = &summary;
    kept = entries;
    OnTheMachine([] { *out = machine::run_trace::Stop(kept); });
    system.reset();
    return summary;
  }
};

TEST_P(RunRepeats, TheSameRunTwiceGivesTheSameTrace) {
  if (!machine::FibersOn()) GTEST_SKIP() << "host threads run in the host's order";
  std::vector<Entry> first;
  std::vector<Entry> second;
  const Summary a = RunOnce(&first);
  const Summary b = RunOnce(&second);
  EXPECT_GT(a.entries, 5000u) << "every register access of the transfer is traced";
  EXPECT_EQ(a.entries, b.entries);
  EXPECT_EQ(a.hash, b.hash);
  for (std::size_t i = 0; i < std::min(first.size(), second.size()); ++i) {
    if (first[i] == second[i]) continue;
    ADD_FAILURE() << "the runs part at entry " << i << ": " << machine::run_trace::Describe(first[i]) << " against "
                  << machine::run_trace::Describe(second[i]);
    break;
  }
}

// The seed reaches the scheduler's and the timers' choices: one seed gives one
// run, and other seeds give other runs with the same bytes moved.
TEST_P(RunRepeats, ASeedGivesOneRunAndOtherSeedsOthers) {
  if (!machine::FibersOn()) GTEST_SKIP() << "host threads run in the host's order";
  const Summary unseeded = RunOnce(nullptr);
  const Summary a = RunOnce(nullptr, 7);
  const Summary again = RunOnce(nullptr, 7);
  const Summary b = RunOnce(nullptr, 8);
  EXPECT_EQ(a.hash, again.hash);
  EXPECT_EQ(a.entries, again.entries);
  EXPECT_NE(a.hash, unseeded.hash);
  EXPECT_NE(a.hash, b.hash);
}

INSTANTIATE_TEST_SUITE_P(Devices, RunRepeats, ::testing::Values(Device::Plain, Device::SharedIsr),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace e2e
