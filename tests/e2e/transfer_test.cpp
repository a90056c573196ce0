// Data through the whole stack, both device classes on both bus kinds,
// across a null-modem cable (both ways at once) and through a loopback plug,
// with the line paced at the character time (in real or virtual time) or
// unpaced.
#include <string>
#include <vector>

#include "platform/kernel.h"

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// A write that stalls fails the test instead of hanging it.
constexpr DWORD kWriteBoundMs = 10000;

struct TransferCase {
  Device first;
  Device second;  // the far end of a null-modem cable
  Bus bus;
  DWORD stride;
  Line line;
  Time time;
  bool doneInIsr = false;  // "IntrDoneInISR" 1: the handler acknowledges the interrupt
  bool fullRate = false;   // paced at kFullRateBaud with the default trigger
};

std::string CaseName(const ::testing::TestParamInfo<TransferCase>& info) {
  const TransferCase& c = info.param;
  std::string name = std::string(Name(c.first));
  if (c.line == Line::NullModem) name += std::string("To") + Name(c.second);
  return name + "_" + Name(c.bus) + "Stride" + std::to_string(c.stride) + "_" + Name(c.line) + "_" + Name(c.time) +
         (c.fullRate ? "FullRate" : "") + (c.doneInIsr ? "_AckInHandler" : "");
}

std::vector<TransferCase> AllCases() {
  std::vector<TransferCase> cases;
  for (Device device : {Device::Plain, Device::SharedIsr}) {
    for (auto [bus, stride] : {std::pair<Bus, DWORD>{Bus::Io, 1}, {Bus::Memory, 4}}) {
      for (Line line : {Line::NullModem, Line::Loopback}) {
        for (Time time : {Time::Unpaced, Time::Paced, Time::Virtual}) {
          cases.push_back({device, device, bus, stride, line, time});
        }
        cases.push_back({device, device, bus, stride, line, Time::Paced, false, true});
      }
    }
  }
  cases.push_back({Device::Plain, Device::SharedIsr, Bus::Io, 1, Line::NullModem, Time::Unpaced});
  for (Time time : {Time::Paced, Time::Virtual}) {
    cases.push_back({Device::SharedIsr, Device::Plain, Bus::Memory, 2, Line::NullModem, time});
  }
  for (Time time : {Time::Unpaced, Time::Paced, Time::Virtual}) {
    cases.push_back({Device::SharedIsr, Device::SharedIsr, Bus::Io, 1, Line::NullModem, time, true});
  }
  return cases;
}

class Transfer : public E2eTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(Transfer, ArrivesIntact) {
  const TransferCase& c = GetParam();
  // Paced rows: small payloads at kPacedBaud with the lowest trigger;
  // full-rate and virtual rows: 115200 with the default trigger, where the
  // driver must keep up in line time. An unpaced line outruns any reader: the bulk moves
  // under RTS/CTS flow control, with a ring whose XoffLim margin exceeds
  // what the shared variant's transmit queue still sends after CTS drops, so
  // that no byte may be lost.
  const bool paced = c.time != Time::Unpaced;
  std::string values =
      c.time == Time::Paced && !c.fullRate ? kLowestTrigger : paced ? "" : "\"RxBufferSize\"=dword:2000\n";
  if (c.doneInIsr) values += "\"IntrDoneInISR\"=dword:1\n";
  std::vector<PortSetup> ports = {{1, c.first, c.bus, c.stride, c.line, c.time, values}};
  if (c.line == Line::NullModem) ports.push_back({2, c.second, c.bus, c.stride, c.line, c.time, values});
  ASSERT_NO_FATAL_FAILURE(Start(ports));
  EXPECT_EQ(system->UsesInterruptHandler("COM1"), c.first == Device::SharedIsr);

  // When the handler acknowledges the interrupt itself, an unpaced line has
  // no pace at all: the handler queues characters as fast as the far end
  // sends them, whatever the driver's thread manages to take. A payload the
  // handler's receive queue holds whole keeps that row about the data path,
  // not about how soon the host schedules the driver.
  constexpr std::size_t kHandlerQueueHolds = 1024;
  const std::size_t pacedBytes = c.time == Time::Virtual || c.fullRate ? 1000 / kBulkDivisor : 120;
  const std::size_t bytes = paced ? pacedBytes : (c.doneInIsr ? kHandlerQueueHolds : 48 * 1024 / kBulkDivisor);
  LineSettings line;
  line.baudRate = c.fullRate ? kFullRateBaud : paced ? BaudFor(c.time) : 115200;
  line.rtsCts = !paced;
  const std::vector<BYTE> forward = Pattern(bytes, 1);
  HANDLE first = Open(1);
  ASSERT_TRUE(SetLine(first, line));
  ASSERT_TRUE(SetTimeouts(first, 100, 0, 300, 0, kWriteBoundMs));
  // On virtual time the transfer takes its line time, exactly, with a
  // driver that keeps up: no host can make it slower or faster.
  const DWORD lineMs = static_cast<DWORD>(bytes * 10 * 1000 / kVirtualBaud);
  const DWORD start = kernel::GetTickCount();
  auto expectLineTime = [&] {
    if (c.time != Time::Virtual) return;
    const DWORD took = kernel::GetTickCount() - start;
    EXPECT_GE(took, lineMs);
    EXPECT_LE(took, lineMs + lineMs / 20 + 5);
  };
  if (c.line == Line::Loopback) {
    Exchange got = e2e::Transfer(first, first, forward, {});
    expectLineTime();
    EXPECT_TRUE(SameBytes(got.forward, forward));
  } else {
    EXPECT_EQ(system->UsesInterruptHandler("COM2"), c.second == Device::SharedIsr);
    HANDLE second = Open(2);
    ASSERT_TRUE(SetLine(second, line));
    ASSERT_TRUE(SetTimeouts(second, 100, 0, 300, 0, kWriteBoundMs));
    const std::vector<BYTE> backward = Pattern(bytes, 2);
    Exchange got = e2e::Transfer(first, second, forward, backward);
    expectLineTime();
    EXPECT_TRUE(SameBytes(got.forward, forward));
    EXPECT_TRUE(SameBytes(got.backward, backward));
    DWORD errors = 0;
    EXPECT_TRUE(ClearCommError(second, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
    EXPECT_TRUE(CloseHandle(second));
  }
  DWORD errors = 0;
  EXPECT_TRUE(ClearCommError(first, &errors, nullptr));
  EXPECT_EQ(errors, 0u);
  EXPECT_TRUE(CloseHandle(first));
}

INSTANTIATE_TEST_SUITE_P(Configurations, Transfer, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace e2e
