// Parity and framing errors, overruns and breaks reach the application
// through ClearCommError and WaitCommEvent, on either device class.
#include <atomic>
#include <functional>
#include <string>
#include <tuple>

#include "machine/uart16550/registers.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

struct LineErrorCase {
  const char* name;
  // Makes the error happen at COM2, through COM1 or the far side of COM2's chip.
  std::function<void(HANDLE com1, machine::uart16550::Uart16550Model& com2)> provoke;
  LineSettings com2;
  DWORD error;        // the CE_ bit ClearCommError reports
  DWORD event;        // the comm event that wakes the wait
  DWORD sharedError;  // the CE_ bit the shared-interrupt variant reports
};

class LineErrors : public E2eTest,
                   public ::testing::WithParamInterface<std::tuple<LineErrorCase, Device, Time>> {};

TEST_P(LineErrors, ReportedByClearCommErrorAndWaitCommEvent) {
  const LineErrorCase& c = std::get<0>(GetParam());
  const Device device = std::get<1>(GetParam());
  const Time time = std::get<2>(GetParam());
  ASSERT_NO_FATAL_FAILURE(Start({{1, Device::Plain, Bus::Io, 1, Line::NullModem, time, ""},
                                 {2, device, Bus::Io, 1, Line::NullModem, time, ""}}));
  HANDLE com1 = Open(1);
  HANDLE com2 = Open(2);
  ASSERT_TRUE(SetLine(com1, {}));
  ASSERT_TRUE(SetLine(com2, c.com2));
  ASSERT_TRUE(SetTimeouts(com2, kMaxDword, 0, 0));
  ASSERT_TRUE(SetCommMask(com2, EV_ERR | EV_BREAK));

  c.provoke(com1, Model(2));
  const DWORD events = WaitForEvents(com2, EV_ERR | EV_BREAK);
  EXPECT_NE(events & c.event, 0u) << "events 0x" << std::hex << events;
  const DWORD expected = device == Device::SharedIsr ? c.sharedError : c.error;
  if (expected == 0) {
    // The variant reports a break as the event alone, without CE_BREAK.
    DWORD errors = 0;
    EXPECT_TRUE(ClearCommError(com2, &errors, nullptr));
    EXPECT_EQ(errors & c.error, 0u);
    EXPECT_TRUE(CloseHandle(com2));
    EXPECT_TRUE(CloseHandle(com1));
    return;
  }
  DWORD errors = 0;
  ASSERT_TRUE(Eventually([&] {
    DWORD now = 0;
    if (!ClearCommError(com2, &now, nullptr)) return false;
    errors |= now;
    return (errors & expected) != 0;
  })) << "errors 0x" << std::hex << errors;
  DWORD again = 0;
  EXPECT_TRUE(ClearCommError(com2, &again, nullptr));
  EXPECT_EQ(again & expected, 0u) << "reported once";
  EXPECT_TRUE(CloseHandle(com2));
  EXPECT_TRUE(CloseHandle(com1));
}

const LineErrorCase kLineErrors[] = {
    // 0x03 has an even number of ones; COM1's stop bit lands where COM2
    // expects even parity, which makes it odd.
    {"ParityFromMismatchedFormat",
     [](HANDLE com1, machine::uart16550::Uart16550Model&) { EXPECT_TRUE(WriteAll(com1, {0x03})); },
     {115200, 8, EVENPARITY, ONESTOPBIT}, CE_RXPARITY, EV_ERR, CE_RXPARITY},
    // A zero byte framed as 8N1 puts a zero where a 5-bit receiver samples
    // its stop bit.
    {"FramingFromMismatchedFormat",
     [](HANDLE com1, machine::uart16550::Uart16550Model&) { EXPECT_TRUE(WriteAll(com1, {0x00})); },
     {115200, 5, NOPARITY, ONESTOPBIT}, CE_FRAME, EV_ERR, CE_FRAME},
    {"ParityInjected",
     [](HANDLE, machine::uart16550::Uart16550Model& com2) {
       com2.InjectReceived({0x41}, machine::uart16550::Lsr::kParityError);
     },
     {115200, 8, EVENPARITY, ONESTOPBIT}, CE_RXPARITY, EV_ERR, CE_RXPARITY},
    {"Overrun", [](HANDLE, machine::uart16550::Uart16550Model& com2) { com2.InjectOverrun(); }, {}, CE_OVERRUN,
     EV_ERR, CE_OVERRUN},
    {"BreakFromTheFarEnd",
     [](HANDLE com1, machine::uart16550::Uart16550Model&) {
       EXPECT_TRUE(SetCommBreak(com1));
       Pause(5);
       EXPECT_TRUE(ClearCommBreak(com1));
     },
     {}, CE_BREAK, EV_BREAK, 0},
};

INSTANTIATE_TEST_SUITE_P(Errors, LineErrors,
                         ::testing::Combine(::testing::ValuesIn(kLineErrors),
                                            ::testing::Values(Device::Plain, Device::SharedIsr),
                                            ::testing::Values(Time::Unpaced, Time::Virtual)),
                         [](const ::testing::TestParamInfo<std::tuple<LineErrorCase, Device, Time>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + Name(std::get<1>(info.param)) +
                                  "_" + Name(std::get<2>(info.param));
                         });

class ModemLines : public E2eTest, public ::testing::WithParamInterface<std::tuple<Device, Time>> {};

TEST_P(ModemLines, ChangesWakeWaitCommEventAndAgreeWithTheStatus) {
  const Time time = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(Start({{1, Device::Plain, Bus::Io, 1, Line::NullModem, time, ""},
                                 {2, std::get<0>(GetParam()), Bus::Io, 1, Line::NullModem, time, ""}}));
  HANDLE com1 = Open(1);
  HANDLE com2 = Open(2);
  const DWORD mask = EV_CTS | EV_DSR | EV_RLSD | EV_RING;
  ASSERT_TRUE(SetCommMask(com2, mask));
  // An open does not drive DTR and RTS: COM2 sees none of its inputs yet.
  DWORD status = 0;
  ASSERT_TRUE(GetCommModemStatus(com2, &status));
  EXPECT_EQ(status & (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON), 0u);

  struct Step {
    DWORD function;  // of COM1
    DWORD events;    // at COM2
    DWORD status;    // COM2's modem status after it
  };
  const Step steps[] = {
      {SETRTS, EV_CTS, MS_CTS_ON},
      {SETDTR, EV_DSR | EV_RLSD, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON},
      {CLRRTS, EV_CTS, MS_DSR_ON | MS_RLSD_ON},
      {CLRDTR, EV_DSR | EV_RLSD, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.function);
    ASSERT_TRUE(EscapeCommFunction(com1, step.function));
    DWORD events = 0;
    // The two lines of one change may arrive as two wake-ups.
    ASSERT_TRUE(Eventually([&] {
      events |= WaitForEvents(com2, mask);
      return (events & step.events) == step.events;
    }));
    EXPECT_EQ(events, step.events);
    ASSERT_TRUE(GetCommModemStatus(com2, &status));
    EXPECT_EQ(status & (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON | MS_RING_ON), step.status);
  }
  EXPECT_TRUE(CloseHandle(com2));
  EXPECT_TRUE(CloseHandle(com1));
}

INSTANTIATE_TEST_SUITE_P(DeviceClasses, ModemLines,
                         ::testing::Combine(::testing::Values(Device::Plain, Device::SharedIsr),
                                            ::testing::Values(Time::Unpaced, Time::Virtual)),
                         [](const ::testing::TestParamInfo<std::tuple<Device, Time>>& info) {
                           return std::string(Name(std::get<0>(info.param))) + "_" + Name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace e2e
