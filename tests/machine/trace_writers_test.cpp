// The writers behind the port recordings, on their own: the value-change
// dump's text, a character's edges, the settings as a trace names them, and
// the text trace's lines for each kind of event.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "machine/uart16550/registers.h"
#include "machine/uart16550/traffic_trace.h"
#include "machine/uart16550/vcd_trace.h"
#include "machine/uart16550/vcd_writer.h"

namespace machine::uart16550 {
namespace {

// Feeds fixed inputs to the value-change writer, the character edge calculation and the text
// trace, and compares the results with exact text or times. The dump cases run Begin, then the
// changes, then Finish on one writer and look at what follows the header. The edge cases list the
// level changes within one character frame. The text trace tests share a fixture that holds the
// output stream and the trace: a test attaches first, then reports events, then closes the trace
// before it reads the text.
struct Change {
  std::uint64_t time;
  std::size_t signal;
  bool value;
};

// The initial levels go to Begin, the changes follow in the order listed, and finish goes to
// Finish. A finish of 0 adds no end stamp. late is the expected number of changes that came with a
// time before the last one written.
struct DumpCase {
  const char* name;
  std::vector<bool> initial;  // two signals, ! and "
  std::vector<Change> changes;
  std::uint64_t finish;
  const char* body;  // what follows $enddefinitions
  std::uint64_t late;
};

// Stamps may not go back: in the fourth case a change at 4 arrives after one at 10, so it is
// written under #10 and counted as late. A change that writes nothing leaves no stamp either,
// which is why #3 and #4 are missing from the third case.
const DumpCase kDumpCases[] = {
    {"OneChange", {true, false}, {{5, 0, false}}, 5, "#0\n$dumpvars\n1!\n0\"\n$end\n#5\n0!\n", 0},
    {"ChangesAtOneTimeShareItsStamp", {true, true}, {{7, 0, false}, {7, 1, false}}, 0,
     "#0\n$dumpvars\n1!\n1\"\n$end\n#7\n0!\n0\"\n", 0},
    {"AValueItAlreadyHasWritesNothing", {true, false}, {{3, 0, true}, {4, 1, false}, {9, 1, true}}, 0,
     "#0\n$dumpvars\n1!\n0\"\n$end\n#9\n1\"\n", 0},
    {"AnEarlierTimeIsWrittenAtTheLastAndCounted", {false, false}, {{10, 0, true}, {4, 1, true}, {12, 0, false}}, 0,
     "#0\n$dumpvars\n0!\n0\"\n$end\n#10\n1!\n1\"\n#12\n0!\n", 1},
    {"AChangeAtZeroStaysUnderTheFirstStamp", {false, false}, {{0, 1, true}}, 0,
     "#0\n$dumpvars\n0!\n0\"\n$end\n1\"\n", 0},
    {"FinishStampsTheEnd", {true, true}, {{2, 0, false}}, 20, "#0\n$dumpvars\n1!\n1\"\n$end\n#2\n0!\n#20\n", 0},
    {"FinishBeforeTheLastChangeAddsNothing", {true, true}, {{8, 0, false}}, 8,
     "#0\n$dumpvars\n1!\n1\"\n$end\n#8\n0!\n", 0},
    {"AnUnknownSignalIsIgnored", {true, true}, {{3, 5, false}}, 0, "#0\n$dumpvars\n1!\n1\"\n$end\n", 0},
};

// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const DumpCase& c, std::ostream* out) { *out << c.name; }

class Dump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(Dump, WritesOnlyRealChangesInTimeOrder) {
  const DumpCase& c = GetParam();
  std::ostringstream out;
  VcdWriter writer(out, VcdWriter::Header{}, {"A", "B"});
  writer.Begin(c.initial);
  for (const Change& change : c.changes) writer.Change(change.time, change.signal, change.value);
  writer.Finish(c.finish);
  const std::string text = out.str();
  const std::string marker = "$enddefinitions $end\n";
  const auto at = text.find(marker);
  // Stops the test here, because the substr below needs a real position.
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.substr(at + marker.size()), c.body);
  EXPECT_EQ(writer.Late(), c.late);
}

INSTANTIATE_TEST_SUITE_P(Cases, Dump, ::testing::ValuesIn(kDumpCases),
                         [](const ::testing::TestParamInfo<DumpCase>& info) { return info.param.name; });

TEST(DumpHeader, DeclaresEachSignalInTheScopeWithItsTimescale) {
  std::ostringstream out;
  VcdWriter::Header header;
  header.date = "today";
  header.version = "comhost";
  header.comment = "a note";
  header.timescale = "10 ns";
  header.scope = "COM3";
  VcdWriter writer(out, header, {"TX", "RX"});
  writer.Begin({true, true});
  EXPECT_EQ(out.str(),
            "$date\n  today\n$end\n$version\n  comhost\n$end\n$comment\n  a note\n$end\n"
            "$timescale 10 ns $end\n$scope module COM3 $end\n$var wire 1 ! TX $end\n$var wire 1 \" RX $end\n"
            "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n1!\n1\"\n$end\n");
}

TEST(DumpIdentifiers, ArePrintableAndDistinctBeyondOneCharacter) {
  EXPECT_EQ(VcdWriter::Identifier(0), "!");
  EXPECT_EQ(VcdWriter::Identifier(93), "~");
  EXPECT_EQ(VcdWriter::Identifier(94).size(), 2u);
  std::set<std::string> seen;
  // One and two characters from a set of 94 give 94 + 8836 = 8930 identifiers, so 20000 distinct
  // ones must reach a third character.
  for (std::size_t i = 0; i < 20000; ++i) {
    const std::string id = VcdWriter::Identifier(i);
    for (char ch : id) ASSERT_TRUE(ch >= '!' && ch <= '~') << i;
    ASSERT_TRUE(seen.insert(id).second) << "identifier " << id << " repeats at " << i;
  }
}

// Lists a bit only where the level differs from the bit before it, so equal neighbours merge into
// one edge.
struct EdgesCase {
  const char* name;
  std::uint8_t value;
  std::uint8_t lcr;
  std::vector<std::pair<unsigned, bool>> edges;  // (bit index, level) from the start bit, 0
};

constexpr std::uint8_t k8N1 = 0x03;
constexpr std::uint8_t k8E1 = 0x03 | Lcr::kParityEnable | Lcr::kEvenParity;
constexpr std::uint8_t k7O2 = 0x02 | Lcr::kParityEnable | Lcr::kTwoStopBits;
// Stick parity fixes the parity bit whatever the data: 0 with the even bit set, as here, and 1
// without it, as in k8Mark.
constexpr std::uint8_t k8Space = k8E1 | Lcr::kStickParity;
constexpr std::uint8_t k8Mark = 0x03 | Lcr::kParityEnable | Lcr::kStickParity;
constexpr std::uint8_t k5N1 = 0x00;

// Bit 0 is the start bit and the data follows lowest bit first. With 0x43 and space parity, bits
// 1, 2 and 7 are high, the parity at 9 stays low and the stop bit rises at 10. With mark parity
// the high parity bit runs into the stop bit, so the last edge is at 9.
const EdgesCase kEdgesCases[] = {
    // 'A' = 0x41: data bits 1 0 0 0 0 0 1 0
    {"A8N1", 0x41, k8N1, {{0, false}, {1, true}, {2, false}, {7, true}, {8, false}, {9, true}}},
    {"AllOnesOnlyTheStartBitIsLow", 0xFF, k8N1, {{0, false}, {1, true}}},
    {"ZeroIsLowUpToTheStopBit", 0x00, k8N1, {{0, false}, {9, true}}},
    // 0x43 has three ones: even parity sends 1
    {"EvenParityOne", 0x43, k8E1, {{0, false}, {1, true}, {3, false}, {7, true}, {8, false}, {9, true}}},
    {"SpaceParitySendsZero", 0x43, k8Space, {{0, false}, {1, true}, {3, false}, {7, true}, {8, false}, {10, true}}},
    {"MarkParitySendsOne", 0x00, k8Mark, {{0, false}, {9, true}}},
    // 7 bits of 0x7F, odd parity: seven ones, parity 0
    {"SevenBitsOddParity", 0xFF, k7O2, {{0, false}, {1, true}, {8, false}, {9, true}}},
    {"FiveBitsMaskTheValue", 0xE1, k5N1, {{0, false}, {1, true}, {2, false}, {6, true}}},
};

void PrintTo(const EdgesCase& c, std::ostream* out) { *out << c.name; }

class Edges : public ::testing::TestWithParam<EdgesCase> {};

TEST_P(Edges, FollowTheFramingBitByBit) {
  const EdgesCase& c = GetParam();
  const LineFormat format{1, c.lcr};
  const TimePoint start = TimePoint(std::chrono::seconds(3));
  const auto edges = VcdTrace::CharacterEdges(c.value, format, start);
  ASSERT_EQ(edges.size(), c.edges.size());
  const Duration frame = format.CharacterTime();
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // Positions are counted in half bits because a frame can hold one and a half stop bits. For
    // 8N1 the frame is 20 half bits, so bit 9 starts at 18/20 of it. Multiplying before dividing
    // leaves one rounding.
    EXPECT_EQ(edges[i].first, start + frame * (2 * c.edges[i].first) / format.FrameHalfBits()) << "edge " << i;
    EXPECT_EQ(edges[i].second, c.edges[i].second) << "edge " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Edges, ::testing::ValuesIn(kEdgesCases),
                         [](const ::testing::TestParamInfo<EdgesCase>& info) { return info.param.name; });

// A divisor of 0 stops the clock, so a character has no duration to place edges in.
TEST(Edges, NoneWhileTheClockIsStopped) {
  EXPECT_TRUE(VcdTrace::CharacterEdges(0x41, LineFormat{0, k8N1}, TimePoint{}).empty());
}

struct SettingsCase {
  std::uint16_t divisor;
  std::uint8_t lcr;
  const char* text;
};

// The rate is 115200 over the divisor: 12 gives 9600, and 7 gives 16457.14, cut to two decimals.
// 0x04 asks for a longer stop, which is 1.5 bits with five data bits.
const SettingsCase kSettingsCases[] = {
    {1, k8N1, "115200 8N1"},     {12, k8E1, "9600 8E1"},   {7, k8N1, "16457.14 8N1"},
    {3, k7O2, "38400 7O2"},      {1, 0x04, "115200 5N1.5"}, {1, k8Space, "115200 8S1"},
    {1, k8Mark, "115200 8M1"},   {0, k8N1, "stopped 8N1"},
};

TEST(TraceSettings, NameRateFramingParityAndStopBits) {
  for (const SettingsCase& c : kSettingsCases) {
    EXPECT_EQ(TrafficTrace::SettingsText(LineFormat{c.divisor, c.lcr}), c.text)
        << "divisor " << c.divisor << ", LCR " << int{c.lcr};
  }
}

// The text trace fed directly, as a model would.
class TextTrace : public ::testing::Test {
 protected:
  using Direction = LineObserver::Direction;
  TimePoint At(double microseconds) const {
    return start + std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::micro>(microseconds));
  }
  void Attach() {
    LineObserver::PortState state;
    state.format = format;
    state.outputs = Mcr::kDtr | Mcr::kRts;
    state.inputs = Msr::kCts;
    trace.Attached(state, start);
  }
  // LineCharacter takes the time a character ends, so the first end lies one character time after
  // the given start. The rest follow without a gap.
  void Send(const std::string& text, double fromMicroseconds) {
    TimePoint end = At(fromMicroseconds) + format.CharacterTime();
    for (char ch : text) {
      trace.LineCharacter(Direction::kTx, static_cast<std::uint8_t>(ch), format, end);
      end += format.CharacterTime();
    }
  }
  // Closes the trace first, so what it still holds and its last line are in the text. Blank and
  // '#' lines are dropped, and the time stamp is cut off with the one space after it; further
  // spaces stay, as in "   settings".
  std::vector<std::string> Lines() {
    trace.Close();
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') lines.push_back(line.substr(line.find(' ', line.find_first_not_of(' ')) + 1));
    }
    return lines;
  }

  const LineFormat format{1, k8N1};  // 86.8 us a character
  // Not zero, so that stamps counted from the clock's origin instead of the attach time would
  // show.
  const TimePoint start = TimePoint(std::chrono::seconds(10));
  // Must stay declared before trace, which is constructed with it.
  std::ostringstream out;
  TrafficTrace trace{out, "COM1"};
};

TEST_F(TextTrace, DumpsBackToBackBytesSixteenALineAndStartsAgainAfterAPause) {
  Attach();
  Send("The quick brown fox", 0);
  // The 19 characters before this end after about 1.65 ms, so the byte at 100 ms starts a line of
  // its own.
  Send("!", 100000);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 7u) << out.str();
  EXPECT_EQ(lines[0], "   settings 115200 8N1");
  EXPECT_EQ(lines[1], "   out DTR on, RTS on, OUT1 off, OUT2 off");
  EXPECT_EQ(lines[2], "   in CTS on, DSR off, RI off, DCD off");
  EXPECT_EQ(lines[3], "TX 54 68 65 20 71 75 69 63 6b 20 62 72 6f 77 6e 20  |The quick brown |");
  EXPECT_EQ(lines[4], "TX 66 6f 78                                         |fox|");
  EXPECT_EQ(lines[5], "TX 21                                               |!|");
  EXPECT_EQ(lines[6], "   end of trace");
}

TEST_F(TextTrace, PutsEventsBetweenTheBytesInTimeOrder) {
  Attach();
  // Told out of order: the characters come when the wire finds them done.
  trace.OutputsChanged(Mcr::kDtr, At(300));
  trace.InputsChanged(Msr::kCts | Msr::kDsr | Msr::kDcd, At(500));
  trace.Received({0x41, 0}, At(400));
  trace.Received({0x42, Lsr::kParityError}, At(600));
  // Both bits are set, but the expected line says just "RX break", with no framing error and no
  // byte.
  trace.Received({0x00, Lsr::kBreak | Lsr::kFramingError}, At(700));
  trace.Overrun(3, At(800));
  trace.Received({0x00, Lsr::kFramingError}, At(900));
  trace.SettingsChanged(LineFormat{12, k8E1}, At(1000));
  // Adds no line to the expected text.
  trace.InterruptChanged(true, At(1000));
  trace.LineBreak(Direction::kTx, true, At(1100));
  trace.LineBreak(Direction::kTx, false, At(1200));
  // These end at about 87 and 174 us, so they must come out ahead of the output change at 300 us,
  // although they are reported last.
  Send("ab", 0);
  const auto lines = Lines();
  const std::vector<std::string> expected = {
      "   settings 115200 8N1",
      "   out DTR on, RTS on, OUT1 off, OUT2 off",
      "   in CTS on, DSR off, RI off, DCD off",
      "TX 61 62                                            |ab|",
      "   out RTS off",
      "RX 41                                               |A|",
      "   in DSR on, DCD on",
      "RX 42                                               |B|  parity error",
      "RX break",
      "RX overrun, 3 characters lost",
      "RX 00                                               |.|  framing error",
      "   settings 9600 8E1",
      "TX break on",
      "TX break off",
      "   end of trace",
  };
  EXPECT_EQ(lines, expected) << out.str();
}

TEST_F(TextTrace, StampsEachLineWithTheSecondsSinceItsStart) {
  Attach();
  Send("x", 1500000);  // 1.5 s in
  trace.Close();
  // The leading newline ties the stamp to the start of a line. Lines() would cut the stamp off, so
  // the raw text is searched.
  EXPECT_NE(out.str().find("\n     1.500000000 TX 78 "), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\n     0.000000000    settings"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace machine::uart16550
