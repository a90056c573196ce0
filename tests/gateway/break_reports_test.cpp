// Breaks reported by the error, the event or both, together or apart, and
// taken by the watcher and the reader in either order: one notification each.
#include "gateway/break_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/com_port.h"

namespace gateway::testing {
namespace {

enum class Kind {
  Wake,    // the watcher's take after a wake
  Asking,  // the reader's (or the end's) take begins to ask the port
  Taken,   // and what it found
};

// One scripted call and its expected answer: `errors` and `breakEvent` are fed in, `notified` and
// `breaks` are compared with the returned notice. `breakEvent` counts for Wake steps alone.
struct Step {
  Kind kind;
  uint8_t errors;
  bool breakEvent;
  uint8_t notified;
  unsigned breaks;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

constexpr uint8_t kBreak = line::kBreak, kFraming = line::kFraming;
// The zeros are placeholders: the loop moves on after an Asking step without reading them.
constexpr Step kAsking = {Kind::Asking, 0, false, 0, 0};

// The expected count follows from the expected bits: `notified` with kBreak means one break,
// without it none, so Wake(0, true, 0) expects an event that announces nothing.
Step Wake(uint8_t errors, bool breakEvent, uint8_t notified) {
  return {Kind::Wake, errors, breakEvent, notified, (notified & kBreak) ? 1u : 0u};
}

// `breaks` 0 means "derive it from `notified`"; a row passes a count only when one take answers
// for several breaks, as in Taken(kBreak, kBreak, 2).
Step Taken(uint8_t errors, uint8_t notified, unsigned breaks = 0) {
  return {Kind::Taken, errors, false, notified, breaks != 0 ? breaks : ((notified & kBreak) ? 1u : 0u)};
}

TEST(BreakReportsTest, EachBreakIsNotifiedOnce) {
  // An error already notified uses up one later event. With the reader two breaks ahead, two takes
  // notify, the next two event wakes expect 0, and the third event is a new break. An event or
  // break error that wakes the watcher while a take is asking also expects 0, since that take's
  // result may cover it.
  const Case cases[] = {
      {"error and event together", {Wake(kBreak, true, kBreak), Wake(kBreak, true, kBreak)}},
      {"the event alone, break after break", {Wake(0, true, kBreak), Wake(0, true, kBreak), Wake(0, true, kBreak)}},
      {"the error alone", {Wake(kBreak, false, kBreak), Wake(kBreak, false, kBreak)}},
      {"the error first, its event in the next wake",
       {Wake(kBreak, false, kBreak), Wake(0, true, 0), Wake(kBreak, true, kBreak)}},
      {"the event first, its error in a take still asking",
       {kAsking, Wake(0, true, 0), Taken(kBreak, kBreak), Wake(0, true, kBreak)}},
      {"an error between the halves", {Wake(kBreak, false, kBreak), Wake(kFraming, false, kFraming), Wake(0, true, 0)}},
      {"a framing error with the break", {Wake(kBreak | kFraming, true, kBreak | kFraming), Wake(kFraming, false, kFraming)}},
      {"no break at all", {Wake(kFraming, false, kFraming), Wake(0, false, 0)}},
      {"the reader two breaks ahead of the watcher's events",
       {kAsking, Taken(kBreak, kBreak), kAsking, Taken(kFraming, kFraming), kAsking, Taken(kBreak, kBreak),
        Wake(0, true, 0), Wake(0, true, 0), Wake(0, true, kBreak)}},
      {"the reader's error, then its event while the next read's take asks",
       {kAsking, Taken(kBreak, kBreak), kAsking, Wake(0, true, 0), Taken(0, 0), Wake(0, true, kBreak)}},
      {"a framing error of the watcher's goes out while a take asks",
       {kAsking, Wake(kFraming, false, kFraming), Taken(0, 0)}},
      {"the watcher's and the reader's errors of two breaks, then their events",
       {kAsking, Wake(kBreak, false, 0), Taken(kBreak, kBreak, 2), Wake(0, true, 0), Wake(0, true, 0)}},
      {"the end's take and the reader's asking at once",
       {kAsking, kAsking, Wake(0, true, 0), Taken(0, 0), Taken(kBreak, kBreak), Wake(0, true, kBreak)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, because unmatched errors and events carry over from step to step.
    BreakReports reports;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // Asking returns no notice, so there is nothing to compare.
      if (step.kind == Kind::Asking) {
        reports.Asking();
        continue;
      }
      const BreakReports::Notice notice =
          step.kind == Kind::Wake ? reports.Woke(step.errors, step.breakEvent) : reports.Taken(step.errors);
      EXPECT_EQ(notice.state, step.notified) << "step " << i;
      // Checked apart from the state, whose single kBreak bit cannot tell two breaks from one.
      EXPECT_EQ(notice.breaks, step.breaks) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace gateway::testing
