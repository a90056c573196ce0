// Faults set on a port's line side reach the application where a real line
// would show them: ClearCommError's CE_ bits, WaitCommEvent's events and the
// model's counters; a run with one seed repeats; the cable's wiring decides
// which inputs the far end's outputs drive.
#include <atomic>
#include <functional>
#include <string>
#include <tuple>

#include "machine/clock.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

using machine::uart16550::LineCounters;

constexpr DWORD kAllEvents = EV_ERR | EV_BREAK | EV_RING | EV_CTS | EV_DSR | EV_RLSD;

struct Outcome {
  std::vector<BYTE> received;
  DWORD events = 0;
  DWORD errors = 0;
  LineCounters counters;
};

// COM1 and COM2 on a null-modem cable, on the virtual clock, with more
// values in COM2's host key.
class FaultyLine : public E2eTest {
 protected:
  void StartWith(Device com2, const std::string& com2HostValues, const std::string& com1HostValues = "") {
    std::string text = RegistryFor({{1, Device::Plain, Bus::Io, 1, Line::NullModem, Time::Virtual, ""},
                                    {2, com2, Bus::Io, 1, Line::NullModem, Time::Virtual, ""}});
    text += test_support::HostKeyHeader(1) + com1HostValues + "\n";
    text += test_support::HostKeyHeader(2) + com2HostValues + "\n";
    machine::SetClockMode(machine::ClockMode::kVirtual);
    std::string error;
    system = tools::HostSystem::FromRegistryText(text, &error);
    ASSERT_NE(system, nullptr) << error;
  }

  // COM1 sends `count` bytes to COM2; what COM2's application and its chip saw.
  Outcome SendAndLook(const LineSettings& settings, std::size_t count) {
    Outcome out;
    HANDLE com1 = Open(1);
    HANDLE com2 = Open(2);
    EXPECT_TRUE(SetLine(com1, settings));
    EXPECT_TRUE(SetLine(com2, settings));
    EXPECT_TRUE(SetTimeouts(com2, 50, 0, 200));
    EXPECT_TRUE(SetCommMask(com2, kAllEvents));
    const std::vector<BYTE> sent = Pattern(count, 5);
    EXPECT_TRUE(WriteAll(com1, sent));
    out.received = ReadUpTo(com2, count, 2000);
    out.events = WaitForEvents(com2, kAllEvents);
    EXPECT_TRUE(ClearCommError(com2, &out.errors, nullptr));
    out.counters = Model(2).Counters();
    EXPECT_TRUE(CloseHandle(com2));
    EXPECT_TRUE(CloseHandle(com1));
    return out;
  }
};

struct FaultCase {
  const char* name;
  std::string values;  // of COM2's host key
  LineSettings settings;
  DWORD errors;        // CE_ bits ClearCommError must report
  DWORD sharedErrors;  // the same for the shared-interrupt variant
  DWORD events;        // one of these must have woken the wait
  std::function<std::uint64_t(const LineCounters&)> counter;  // must be above 0
  bool allArrive;      // every byte sent is read, unchanged
};

LineSettings EvenParity() {
  LineSettings s;
  s.parity = EVENPARITY;
  return s;
}

const FaultCase kFaults[] = {
    {"Clean", "\"FaultSeed\"=dword:7\n", {}, 0, 0, 0, nullptr, true},
    {"NoiseUnderParity", "\"BitErrorRate\"=\"0.01\"\n\"FaultSeed\"=dword:7\n", EvenParity(), CE_RXPARITY | CE_FRAME,
     CE_RXPARITY | CE_FRAME, EV_ERR, [](const LineCounters& c) { return c.parityErrors; }, false},
    {"Dropped", "\"DropRate\"=\"0.05\"\n", {}, 0, 0, 0, [](const LineCounters& c) { return c.dropped; }, false},
    {"Overrun", "\"OverrunRate\"=\"0.05\"\n", {}, CE_OVERRUN, CE_OVERRUN, EV_ERR,
     [](const LineCounters& c) { return c.overruns; }, false},
    // The shared-interrupt variant reports a break as the event alone.
    {"SpuriousBreak", "\"BreakRate\"=\"0.05\"\n", {}, CE_BREAK, 0, EV_BREAK,
     [](const LineCounters& c) { return c.breaksReceived; }, false},
    {"ModemGlitch", "\"GlitchRate\"=\"0.2\"\n", {}, 0, 0, EV_RING | EV_CTS | EV_DSR | EV_RLSD, nullptr, true},
    // Past a 16550's tolerance. Fast, the stop bit is sampled in the data:
    // at 6 % the data still holds, at 8 % a data bit is sampled twice too.
    {"ReceiverClockJustPastTolerance", "\"ClockOffset\"=\"6\"\n", {}, CE_FRAME, CE_FRAME, EV_ERR,
     [](const LineCounters& c) { return c.framingErrors; }, true},
    {"ReceiverClockFast", "\"ClockOffset\"=\"8\"\n", {}, CE_FRAME, CE_FRAME, EV_ERR,
     [](const LineCounters& c) { return c.framingErrors; }, false},
    // Slow, the last data bit is sampled in the stop bit and the stop bit on
    // the marking line: wrong bytes that no error flags.
    {"ReceiverClockSlow", "\"ClockOffset\"=\"-7\"\n", {}, 0, 0, 0, nullptr, false},
    {"ReceiverClockWithinTolerance", "\"ClockOffset\"=\"-3.5%\"\n", {}, 0, 0, 0, nullptr, true},
};

class LineFaultKinds : public FaultyLine, public ::testing::WithParamInterface<std::tuple<FaultCase, Device>> {};

TEST_P(LineFaultKinds, ShowWhereTheHardwareShowsThem) {
  const FaultCase& c = std::get<0>(GetParam());
  const Device device = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(StartWith(device, c.values));
  const std::size_t count = 1000;
  const Outcome got = SendAndLook(c.settings, count);
  const DWORD errors = device == Device::SharedIsr ? c.sharedErrors : c.errors;
  if (errors != 0) {
    EXPECT_NE(got.errors & errors, 0u) << "errors 0x" << std::hex << got.errors;
  } else {
    EXPECT_EQ(got.errors & (CE_RXPARITY | CE_FRAME | CE_OVERRUN | CE_BREAK), 0u) << "errors 0x" << std::hex
                                                                                << got.errors;
  }
  if (c.events != 0) {
    EXPECT_NE(got.events & c.events, 0u) << "events 0x" << std::hex << got.events;
  } else {
    EXPECT_EQ(got.events & (EV_ERR | EV_BREAK | EV_RING), 0u) << "events 0x" << std::hex << got.events;
  }
  if (c.counter) {
    EXPECT_GT(c.counter(got.counters), 0u);
  }
  if (c.allArrive) {
    EXPECT_TRUE(SameBytes(got.received, Pattern(count, 5)));
  } else {
    EXPECT_FALSE(SameBytes(got.received, Pattern(count, 5))) << "the faults changed what arrived";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LineFaultKinds,
                         ::testing::Combine(::testing::ValuesIn(kFaults),
                                            ::testing::Values(Device::Plain, Device::SharedIsr)),
                         [](const ::testing::TestParamInfo<std::tuple<FaultCase, Device>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + Name(std::get<1>(info.param));
                         });

// The draws follow the seed alone: the same seed gives the same damage, and
// another seed other damage.
TEST_F(FaultyLine, ARunWithOneSeedRepeats) {
  const std::string noisy = "\"BitErrorRate\"=\"0.003\"\n\"DropRate\"=\"0.01\"\n\"BreakRate\"=\"0.005\"\n";
  auto run = [&](DWORD seed) {
    // The draws do not follow the clock: no fresh virtual period is needed.
    StartWith(Device::Plain, noisy + "\"FaultSeed\"=dword:" + std::to_string(seed) + "\n");
    Outcome out;
    if (!HasFatalFailure()) out = SendAndLook({}, 2000);
    system.reset();
    return out;
  };
  const Outcome first = run(7);
  const Outcome again = run(7);
  const Outcome other = run(8);
  EXPECT_TRUE(SameBytes(again.received, first.received));
  EXPECT_EQ(again.counters.framingErrors, first.counters.framingErrors);
  EXPECT_EQ(again.counters.dropped, first.counters.dropped);
  EXPECT_EQ(again.counters.breaksReceived, first.counters.breaksReceived);
  EXPECT_FALSE(SameBytes(other.received, first.received));
}

struct WiringCase {
  const char* name;
  std::string wiring;  // COM2's "Wiring"; empty: the default
  DWORD function;      // COM1 raises this output
  DWORD event;         // at COM2, when it goes on (or, for RI, off again)
  DWORD status;        // COM2's modem status while it is on
};

class CableWiring : public FaultyLine, public ::testing::WithParamInterface<WiringCase> {};

TEST_P(CableWiring, DrivesTheInputsItNames) {
  const WiringCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartWith(Device::Plain, c.wiring.empty() ? "" : "\"Wiring\"=\"" + c.wiring + "\"\n"));
  HANDLE com1 = Open(1);
  HANDLE com2 = Open(2);
  ASSERT_TRUE(SetCommMask(com2, EV_CTS | EV_DSR | EV_RLSD | EV_RING));
  DWORD status = 0;
  ASSERT_TRUE(GetCommModemStatus(com2, &status));
  EXPECT_EQ(status & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON), 0u);
  ASSERT_TRUE(EscapeCommFunction(com1, c.function));
  ASSERT_TRUE(Eventually([&] {
    return GetCommModemStatus(com2, &status) && (status & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON)) == c.status;
  })) << "status 0x" << std::hex << status;
  // The ring indicator's event is its trailing edge.
  if (c.event == EV_RING) {
    ASSERT_TRUE(EscapeCommFunction(com1, c.function == SETDTR ? CLRDTR : CLRRTS));
  }
  // Each wait may answer an earlier change alone: gather until the one
  // looked for comes, or a wait ends with none.
  DWORD events = 0;
  for (DWORD got = 1; got != 0 && (c.event == 0 || (events & c.event) == 0);) {
    got = WaitForEvents(com2, EV_CTS | EV_DSR | EV_RLSD | EV_RING);
    events |= got;
  }
  if (c.event != 0) {
    EXPECT_NE(events & c.event, 0u) << "events 0x" << std::hex << events;
  } else {
    EXPECT_EQ(events, 0u) << "nothing is wired";
  }
  EXPECT_TRUE(CloseHandle(com2));
  EXPECT_TRUE(CloseHandle(com1));
}

INSTANTIATE_TEST_SUITE_P(
    Wirings, CableWiring,
    ::testing::Values(WiringCase{"DefaultDtr", "", SETDTR, EV_DSR, MS_DSR_ON | MS_RLSD_ON},
                      WiringCase{"DefaultRts", "", SETRTS, EV_CTS, MS_CTS_ON},
                      WiringCase{"DtrToRi", "rts-cts+dtr-dsr+dtr-ri", SETDTR, EV_RING, MS_DSR_ON | MS_RING_ON},
                      WiringCase{"RtsToDcd", "rts-dcd", SETRTS, EV_RLSD, MS_RLSD_ON},
                      WiringCase{"NoneWired", "none", SETDTR, 0, 0}),
    [](const ::testing::TestParamInfo<WiringCase>& info) { return std::string(info.param.name); });

// The example of a noisy cable builds, damages what COM2 receives and rings
// COM2 from COM1's DTR.
TEST_F(FaultyLine, TheNoisyCableExample) {
  machine::SetClockMode(machine::ClockMode::kReal);
  std::string error;
  system = tools::HostSystem::FromRegistryFile(std::string(kExamplesDir) + "/pc-noisy-cable.reg", &error);
  ASSERT_NE(system, nullptr) << error;
  const Outcome got = SendAndLook({}, 2000);
  EXPECT_FALSE(SameBytes(got.received, Pattern(2000, 5)));
  EXPECT_GT(got.counters.framingErrors, 0u);
  HANDLE com1 = Open(1);
  HANDLE com2 = Open(2);
  ASSERT_TRUE(EscapeCommFunction(com1, SETDTR));
  DWORD status = 0;
  EXPECT_TRUE(Eventually([&] { return GetCommModemStatus(com2, &status) && (status & MS_RING_ON) != 0; }))
      << std::hex << status;
  EXPECT_EQ(status & MS_RLSD_ON, 0u);
  EXPECT_TRUE(CloseHandle(com2));
  EXPECT_TRUE(CloseHandle(com1));
}

}  // namespace
}  // namespace e2e
