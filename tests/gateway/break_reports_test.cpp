// Breaks reported by the error, the event or both, together or apart: one
// notification each.
#include "gateway/break_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/com_port.h"

namespace gateway::testing {
namespace {

// One call to LineState: the first two fields go in, and notified is the exact set of error bits
// that must come back.
struct Wake {
  uint8_t errors;
  bool breakEvent;
  uint8_t notified;
};

// The wakes run in order against one BreakReports, so what a wake must return can depend on the
// ones before it.
struct Case {
  const char* name;
  std::vector<Wake> wakes;
};

constexpr uint8_t kBreak = line::kBreak, kFraming = line::kFraming;

TEST(BreakReportsTest, EachBreakIsNotifiedOnce) {
  // In the row with the error first, the break error returns kBreak, the event alone in the next
  // wake returns 0 as its second half, and the third wake counts as a new break.
  const Case cases[] = {
      {"error and event together", {{kBreak, true, kBreak}, {kBreak, true, kBreak}}},
      {"the event alone, break after break", {{0, true, kBreak}, {0, true, kBreak}, {0, true, kBreak}}},
      {"the error alone", {{kBreak, false, kBreak}, {kBreak, false, kBreak}}},
      {"the error first, its event in the next wake", {{kBreak, false, kBreak}, {0, true, 0}, {kBreak, true, kBreak}}},
      {"the event first, its error in the next wake", {{0, true, kBreak}, {kBreak, false, 0}, {0, true, kBreak}}},
      {"an error between the halves", {{kBreak, false, kBreak}, {kFraming, false, kFraming}, {0, true, 0}}},
      {"a framing error with the break", {{kBreak | kFraming, true, kBreak | kFraming}, {kFraming, false, kFraming}}},
      {"no break at all", {{kFraming, false, kFraming}, {0, false, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row keeps a half left unmatched by one row from affecting the next.
    BreakReports reports;
    for (std::size_t i = 0; i < c.wakes.size(); ++i) {
      const Wake& wake = c.wakes[i];
      EXPECT_EQ(reports.LineState(wake.errors, wake.breakEvent), wake.notified) << "wake " << i;
    }
  }
}

}  // namespace
}  // namespace gateway::testing
