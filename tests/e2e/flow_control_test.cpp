// Output flow control holding a fast writer against a slow reader: the
// sender is really held (the far end sent XOFF or dropped CTS, and the
// sender's bytes stopped short) while nobody reads, then every byte arrives,
// in order, and the ring never overflows.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

enum class Flow { XonXoff, RtsCts };

struct FlowCase {
  Flow flow;
  Device sender;
  Device receiver;
  Time time;
  bool fullRate = false;  // paced at kFullRateBaud with the default trigger
};

std::string CaseName(const ::testing::TestParamInfo<FlowCase>& info) {
  const FlowCase& c = info.param;
  return std::string(c.flow == Flow::XonXoff ? "XonXoff" : "RtsCts") + "_" + Name(c.sender) + "To" +
         Name(c.receiver) + "_" + Name(c.time) + (c.fullRate ? "FullRate" : "");
}

std::vector<FlowCase> AllCases() {
  std::vector<FlowCase> cases;
  for (Flow flow : {Flow::XonXoff, Flow::RtsCts}) {
    for (Device sender : {Device::Plain, Device::SharedIsr}) {
      for (Device receiver : {Device::Plain, Device::SharedIsr}) cases.push_back({flow, sender, receiver, Time::Unpaced});
    }
    for (Time time : {Time::Paced, Time::Virtual}) cases.push_back({flow, Device::Plain, Device::SharedIsr, time});
    cases.push_back({flow, Device::Plain, Device::SharedIsr, Time::Paced, true});
  }
  return cases;
}

// A reader slower than the line: small pieces with pauses between them.
struct SlowReader {
  DWORD pieceBytes;
  unsigned pauseMs;
};

std::vector<BYTE> ReadSlowly(HANDLE port, std::size_t length, const SlowReader& pace) {
  std::vector<BYTE> got;
  const DWORD start = kernel::GetTickCount();
  std::vector<BYTE> piece(pace.pieceBytes);
  while (got.size() < length && kernel::GetTickCount() - start < 10000) {
    DWORD n = 0;
    if (!ReadFile(port, piece.data(), pace.pieceBytes, &n, nullptr)) break;
    got.insert(got.end(), piece.begin(), piece.begin() + n);
    Pause(pace.pauseMs);
  }
  return got;
}

class FlowControl : public E2eTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FlowControl, HoldsAFastWriterWithoutLosingAByte) {
  const FlowCase& c = GetParam();
  const bool paced = c.time != Time::Unpaced;
  const std::string values = c.time == Time::Paced && !c.fullRate ? kLowestTrigger : "";
  ASSERT_NO_FATAL_FAILURE(Start({{1, c.sender, Bus::Io, 1, Line::NullModem, c.time, values},
                                 {2, c.receiver, Bus::Io, 1, Line::NullModem, c.time, values}}));
  HANDLE sender = Open(1);
  HANDLE receiver = Open(2);
  LineSettings line;
  line.baudRate = c.fullRate ? kFullRateBaud : paced ? BaudFor(c.time) : 115200;
  if (paced) {
    // A paced line would take seconds to fill the ring: flow control starts
    // once 48 bytes wait and resumes when 16 remain.
    line.xoffLim = 2000;
    line.xonLim = 16;
  }
  line.xonXoff = c.flow == Flow::XonXoff;
  line.rtsCts = c.flow == Flow::RtsCts;
  ASSERT_TRUE(SetLine(sender, line));
  ASSERT_TRUE(SetLine(receiver, line));
  ASSERT_TRUE(SetTimeouts(sender, 100, 0, 200, 0, 20000));
  ASSERT_TRUE(SetTimeouts(receiver, 100, 0, 200));

  // Unpaced: several times the 2048-byte ring. XON/XOFF data must not
  // contain the flow characters themselves.
  const std::size_t bytes = paced ? 300 : 12000 / (kBulkDivisor > 1 ? 2 : 1);
  const SlowReader pace = paced ? SlowReader{8, 20} : SlowReader{64, 4};
  std::vector<BYTE> data = Pattern(bytes, 7);
  if (c.flow == Flow::XonXoff) {
    for (BYTE& b : data) {
      if (b == 0x11 || b == 0x13) b = 0x20;
    }
  }
  ::testing::AssertionResult wrote = ::testing::AssertionFailure();
  MachineThread writer([&] { wrote = WriteAll(sender, data); });
  // Nobody reads yet: the receiver must stop the sender short of the data.
  std::vector<BYTE> fromReceiver;
  const bool held = Eventually(
      [&] {
        if (c.flow == Flow::RtsCts) return (Model(1).Peek().msr & 0x10) == 0;
        const std::vector<BYTE> more = Model(2).TakeTransmitted();
        fromReceiver.insert(fromReceiver.end(), more.begin(), more.end());
        return std::find(fromReceiver.begin(), fromReceiver.end(), BYTE{0x13}) != fromReceiver.end();
      },
      20000);
  EXPECT_TRUE(held) << (c.flow == Flow::RtsCts ? "CTS never fell at the sender" : "no XOFF reached the line");
  EXPECT_LT(Model(1).Counters().transmitted, data.size()) << "the sender was not held";
  const std::vector<BYTE> got = ReadSlowly(receiver, data.size(), pace);
  writer.Join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(SameBytes(got, data));

  DWORD errors = 0;
  COMSTAT status = {};
  EXPECT_TRUE(ClearCommError(receiver, &errors, &status));
  EXPECT_EQ(errors, 0u) << "CE_RXOVER 1 is a ring overflow, CE_OVERRUN 2 a FIFO overrun";
  EXPECT_EQ(status.cbInQue, 0u);
  EXPECT_TRUE(CloseHandle(receiver));
  EXPECT_TRUE(CloseHandle(sender));
}

INSTANTIATE_TEST_SUITE_P(Configurations, FlowControl, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace e2e
