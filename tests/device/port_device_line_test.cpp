/*
 * Drives the line side of a port device: default settings, changes to the DCB, divisor lookup,
 * filtering of received bytes, discards, line errors, carrier reports and modem lines. The test
 * device records each hardware operation and can be told to refuse chosen values, so a test sets
 * fields, makes one call and compares the recorded operations, the stored DCB and the events
 * raised on the core. How far the device is brought up matters: some tests need it open, others
 * only constructed or set up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/device/port_device_fixture.h"

namespace {

using PortDeviceLineTest = PortDeviceTest;

// Compares the bit fields and every other byte in one go. It suits DCBs that are copied whole or
// start zeroed, as those in these tests do.
bool SameBytes(const DCB& a, const DCB& b) { return std::memcmp(&a, &b, sizeof(DCB)) == 0; }

TEST_F(PortDeviceLineTest, OpenLoadsPropertiesWiredModeAnd9600EightNoneOne) {
  TestPortDevice& dev = MakeOpen();
  const COMMPROP& prop = dev.commProp;
  EXPECT_EQ(prop.wPacketLength, 0xFFFF);
  EXPECT_EQ(prop.wPacketVersion, 0xFFFF);
  EXPECT_EQ(prop.dwServiceMask, 1u);
  EXPECT_EQ(prop.dwReserved1, 0u);
  EXPECT_EQ(prop.dwMaxTxQueue, 16u);
  EXPECT_EQ(prop.dwMaxRxQueue, 16u);
  EXPECT_EQ(prop.dwMaxBaud, 0x20000u);
  EXPECT_EQ(prop.dwProvSubType, 1u);
  EXPECT_EQ(prop.dwProvCapabilities, 0x1FFu);
  EXPECT_EQ(prop.dwSettableParams, 0x7Fu);
  EXPECT_EQ(prop.dwSettableBaud, 0x1007FFFBu);
  EXPECT_EQ(prop.wSettableData, 0x000F);
  EXPECT_EQ(prop.wSettableStopParity, 0x1F05);
  EXPECT_EQ(prop.dwCurrentTxQueue, 0u);
  EXPECT_EQ(prop.dwCurrentRxQueue, 0u);
  EXPECT_EQ(prop.dwProvSpec1, 0u);
  EXPECT_EQ(prop.dwProvSpec2, 0u);
  EXPECT_EQ(prop.wcProvChar[0], 0);

  // 7 is neither TRUE nor FALSE, so a flag the call failed to write would show.
  BOOL infrared = 7;
  BOOL wired = 7;
  dev.GetInterfaceMode(&infrared, &wired);
  EXPECT_EQ(infrared, FALSE);
  EXPECT_EQ(wired, TRUE);

  // Fields not named here stay zero, so the comparison also requires that the defaults leave flow
  // control, limits and special characters at zero.
  DCB expected{};
  expected.DCBlength = 28;
  expected.BaudRate = 9600;
  expected.ByteSize = 8;
  expected.Parity = NOPARITY;
  expected.StopBits = ONESTOPBIT;
  EXPECT_TRUE(SameBytes(dev.dcb, expected));
}

TEST_F(PortDeviceLineTest, DefaultsAreStoredWhateverTheHardwareAnswers) {
  TestPortDevice& dev = MakeSetUp();
  // Rate and stop bits are both refused, yet both are stored. With only the stop bits accepted
  // again, the second load answers TRUE although 9600 is still refused, so a refused rate does not
  // show in the result.
  dev.refusedRates = {9600};
  dev.refusedStopBits = {ONESTOPBIT};
  EXPECT_FALSE(dev.LoadDefaults());
  EXPECT_EQ(dev.dcb.BaudRate, 9600u);
  EXPECT_EQ(dev.dcb.StopBits, ONESTOPBIT);
  dev.refusedStopBits.clear();
  EXPECT_TRUE(dev.LoadDefaults());
}

TEST_F(PortDeviceLineTest, SettingsRefusedWholeChangeNothing) {
  // Set up but not yet opened: the otherwise valid settings are refused for that reason alone, and
  // the same device is opened afterwards for the remaining cases.
  TestPortDevice& dev = MakeSetUp();
  DCB settings{};
  settings.DCBlength = 28;
  settings.BaudRate = 19200;
  // Closed device.
  EXPECT_FALSE(dev.UpdateLineSettings(&settings));
  ASSERT_TRUE(dev.OpenDevice());
  dev.ClearCalls();
  const DCB before = dev.dcb;
  EXPECT_FALSE(dev.UpdateLineSettings(nullptr));
  // The length must be exactly 28. One less, one more and zero are each refused before anything is
  // stored or programmed.
  for (DWORD length : {27u, 29u, 0u}) {
    settings.DCBlength = length;
    EXPECT_FALSE(dev.UpdateLineSettings(&settings)) << length;
  }
  EXPECT_TRUE(SameBytes(dev.dcb, before));
  EXPECT_TRUE(dev.Calls().empty());
}

TEST_F(PortDeviceLineTest, UnchangedSettingsReachNoHardware) {
  TestPortDevice& dev = MakeOpen();
  DCB settings = dev.dcb;
  // These three fields have no hardware operation behind them. The call stores them and still
  // succeeds, because rate, byte size, parity and stop bits all equal the current ones.
  settings.XonLim = 100;
  settings.fOutxCtsFlow = 1;
  settings.EvtChar = 0x7E;
  EXPECT_TRUE(dev.UpdateLineSettings(&settings));
  EXPECT_TRUE(dev.Calls().empty());
  EXPECT_TRUE(SameBytes(dev.dcb, settings));
}

// One settings change, what the hardware refuses, and the outcome. A refusedRate of 0 and a
// refusedParity of -1 mean that nothing is refused: a zero rate does not get as far as the
// hardware, and -1 matches no BYTE, which is why the parity is an int.
struct LineChange {
  const char* name;
  DWORD baudRate;
  BYTE byteSize;
  BYTE parity;
  BYTE stopBits;
  DWORD refusedRate;
  int refusedParity;
  Calls calls;
  BOOL result;
  DWORD storedRate;
  BYTE storedParity;
};
// Lets the test framework print a row by name instead of dumping its bytes.
void PrintTo(const LineChange& row, std::ostream* out) { *out << row.name; }

class LineChangeTest : public PortDeviceTest, public ::testing::WithParamInterface<LineChange> {};

TEST_P(LineChangeTest, RefusedValuesAreRolledBackTheOthersApplied) {
  const LineChange& row = GetParam();
  TestPortDevice& dev = MakeOpen();
  dev.refusedRates = {row.refusedRate};
  dev.refusedParities = {row.refusedParity};
  // Begins at 9600, 8 bits, no parity, one stop bit. Only fields that a row sets to something else
  // appear among the calls.
  DCB settings = dev.dcb;
  settings.BaudRate = row.baudRate;
  settings.ByteSize = row.byteSize;
  settings.Parity = row.parity;
  settings.StopBits = row.stopBits;
  // These two change in every row and are expected to be stored even when the update as a whole
  // answers FALSE.
  settings.XonLim = 512;
  settings.fDtrControl = DTR_CONTROL_HANDSHAKE;

  EXPECT_EQ(dev.UpdateLineSettings(&settings), row.result);
  EXPECT_EQ(dev.Calls(), row.calls);
  // Only rate and parity can roll back in these rows, so only they have a stored column;
  // everything else must match the request.
  DCB expected = settings;
  expected.BaudRate = row.storedRate;
  expected.Parity = row.storedParity;
  EXPECT_TRUE(SameBytes(dev.dcb, expected));
}

// In the last row 57600 and 7 bits are accepted, even parity (2) is refused, and two stop bits (2)
// are still programmed after it. The result is FALSE, while the stored DCB holds 57600 and the
// earlier NOPARITY. The calls are compared in order: rate, byte size, parity, stop bits.
INSTANTIATE_TEST_SUITE_P(
    Settings, LineChangeTest,
    ::testing::Values(
        LineChange{"NewRate", 19200, 8, NOPARITY, ONESTOPBIT, 0, -1, {"ProgramBaudRate(19200,0)"}, TRUE, 19200,
                   NOPARITY},
        LineChange{"ZeroRateNeverReachesTheHardware", 0, 7, NOPARITY, ONESTOPBIT, 0, -1, {"ProgramByteSize(7)"},
                   FALSE, 9600, NOPARITY},
        LineChange{"RateWithoutDivisorRefused", 134, 8, NOPARITY, ONESTOPBIT, 134, -1, {"ProgramBaudRate(134,0)"},
                   FALSE, 9600, NOPARITY},
        LineChange{"RefusalDoesNotStopTheOthers",
                   57600,
                   7,
                   EVENPARITY,
                   TWOSTOPBITS,
                   0,
                   EVENPARITY,
                   {"ProgramBaudRate(57600,0)", "ProgramByteSize(7)", "ProgramParity(2)", "ProgramStopBits(2)"},
                   FALSE,
                   57600,
                   NOPARITY}),
    [](const ::testing::TestParamInfo<LineChange>& info) { return std::string(info.param.name); });

TEST_F(PortDeviceLineTest, InfraredModeGoesWithTheRate) {
  TestPortDevice& dev = MakeOpen();
  dev.SetInterfaceMode(TRUE, FALSE);
  BOOL infrared = 0;
  dev.GetInterfaceMode(&infrared, nullptr);
  EXPECT_EQ(infrared, TRUE);
  // Either pointer may be null, or both; the call then reports only what was asked for.
  dev.GetInterfaceMode(nullptr, nullptr);
  DCB settings = dev.dcb;
  settings.BaudRate = 115200;
  EXPECT_TRUE(dev.UpdateLineSettings(&settings));
  EXPECT_EQ(dev.Calls(), Calls{"ProgramBaudRate(115200,1)"});
}

TEST_F(PortDeviceLineTest, DivisorsOfTheTableOnly) {
  TestPortDevice& dev = Make();
  // The expected divisors come from a table and are not simply 115200 divided by the rate. For
  // 9600 both give 12, but for 50 the table has 2307 where the division gives 2304.
  const std::pair<DWORD, DWORD> found[] = {{50, 2307}, {75, 1538}, {110, 1049}, {135, 858}, {150, 769},
                                           {2000, 58}, {9600, 12},  {23040, 5},  {115200, 1}};
  for (const auto& [rate, divisor] : found) {
    DWORD got = 0;
    EXPECT_TRUE(dev.LookupDivisor(rate, &got)) << rate;
    EXPECT_EQ(got, divisor) << rate;
  }
  EXPECT_TRUE(dev.LookupDivisor(9600, nullptr));
  // Near misses are not rounded to a neighbour: 134 lies next to 135, and 115199 and 115201 on
  // either side of 115200. A failed lookup leaves the output at 0xABCD.
  for (DWORD rate : {0u, 49u, 134u, 56000u, 115199u, 115201u, 230400u}) {
    DWORD got = 0xABCD;
    EXPECT_FALSE(dev.LookupDivisor(rate, &got)) << rate;
    EXPECT_EQ(got, 0xABCDu) << rate;
  }
}

// One received byte with the settings in force. keep is the function's answer, stored is the
// byte's value after the call, and rxFlag says whether the core is told of the event character.
struct FilterCase {
  const char* name;
  bool dsrSensitivity;
  DWORD modemLines;
  bool nullDropped;
  bool errorCharOn;
  BOOL parityError;
  char errorChar;
  char evtChar;
  BYTE byte;
  BOOL keep;
  BYTE stored;
  bool rxFlag;
};
void PrintTo(const FilterCase& row, std::ostream* out) { *out << row.name; }

class FilterTest : public PortDeviceTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, FilterReceivedByte) {
  const FilterCase& row = GetParam();
  TestPortDevice& dev = MakeOpen();
  dev.modemLines = row.modemLines;
  dev.dcb.fDsrSensitivity = row.dsrSensitivity ? 1 : 0;
  dev.dcb.fNull = row.nullDropped ? 1 : 0;
  dev.dcb.fErrorChar = row.errorCharOn ? 1 : 0;
  dev.dcb.ErrorChar = row.errorChar;
  dev.dcb.EvtChar = row.evtChar;
  // Passed by address because the filter may replace the byte in place.
  BYTE byte = row.byte;
  EXPECT_EQ(dev.FilterReceivedByte(&byte, row.parityError), row.keep);
  EXPECT_EQ(byte, row.stored);
  EXPECT_EQ(core.RaisedEvents(), row.rxFlag ? std::vector<DWORD>{EV_RXFLAG} : std::vector<DWORD>{});
}

constexpr DWORD kDsrOn = MS_DSR_ON;
constexpr char kEvt = 0x7E;

// The rows fix the order of the rules. With DSR low even the event character is dropped and not
// flagged. A byte with a parity error becomes 0x3F and raises nothing, although 0x3F is also the
// event character in that row. The 0xF0 row matters where char is signed: there the setting is -16
// and the byte 240, so they match only when compared as bytes.
INSTANTIATE_TEST_SUITE_P(
    Rules, FilterTest,
    ::testing::Values(
        FilterCase{"PlainByteKept", false, 0, false, false, FALSE, 0, kEvt, 0x41, TRUE, 0x41, false},
        FilterCase{"DsrLowDropsAnyByte", true, 0, false, false, FALSE, 0, kEvt, kEvt, FALSE, kEvt, false},
        FilterCase{"DsrHighKeeps", true, kDsrOn, false, false, FALSE, 0, kEvt, 0x41, TRUE, 0x41, false},
        FilterCase{"DsrIgnoredWithoutSensitivity", false, 0, false, false, FALSE, 0, kEvt, 0x41, TRUE, 0x41, false},
        FilterCase{"NullDropped", false, 0, true, false, FALSE, 0, kEvt, 0x00, FALSE, 0x00, false},
        FilterCase{"NullKeptWithoutFlag", false, 0, false, false, FALSE, 0, kEvt, 0x00, TRUE, 0x00, false},
        FilterCase{"NonNullKeptWithFlag", false, 0, true, false, FALSE, 0, kEvt, 0x01, TRUE, 0x01, false},
        FilterCase{"ParityErrorReplacedNotFlagged", false, 0, false, true, TRUE, 0x3F, 0x3F, 0x41, TRUE, 0x3F,
                   false},
        FilterCase{"ParityErrorKeptWithoutErrorChar", false, 0, false, false, TRUE, 0x3F, kEvt, 0x41, TRUE, 0x41,
                   false},
        FilterCase{"EventCharFlagged", false, 0, false, true, FALSE, 0x3F, kEvt, kEvt, TRUE, kEvt, true},
        FilterCase{"HighEventCharFlagged", false, 0, false, false, FALSE, 0, static_cast<char>(0xF0), 0xF0, TRUE,
                   0xF0, true}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST_F(PortDeviceLineTest, FilterRefusesANullByte) {
  TestPortDevice& dev = MakeOpen();
  EXPECT_FALSE(dev.FilterReceivedByte(nullptr, FALSE));
}

TEST_F(PortDeviceLineTest, DiscardFlushesOnlyTheClearedSides) {
  TestPortDevice& dev = MakeOpen();
  // The abort flags add no operation of their own. When both sides are cleared, the receiver is
  // flushed first.
  const std::pair<DWORD, Calls> cases[] = {
      {PURGE_RXCLEAR | PURGE_TXCLEAR, {"FlushReceiver", "FlushTransmitter"}},
      {PURGE_TXABORT | PURGE_RXABORT, {}},
      {PURGE_RXCLEAR, {"FlushReceiver"}},
      {PURGE_TXCLEAR | PURGE_TXABORT, {"FlushTransmitter"}},
  };
  for (const auto& [flags, calls] : cases) {
    dev.ClearCalls();
    EXPECT_TRUE(dev.DiscardData(flags));
    EXPECT_EQ(dev.Calls(), calls) << flags;
  }
}

TEST_F(PortDeviceLineTest, LineErrorsAccumulateAndAreTakenOnce) {
  TestPortDevice& dev = MakeOpen();
  // Zero means no error, so it raises no event.
  dev.NotifyLineError(0);
  EXPECT_TRUE(core.RaisedEvents().empty());
  dev.NotifyLineError(CE_OVERRUN);
  dev.NotifyLineError(CE_FRAME);
  // Each report raises its own event, while the error bits gather in one value: 2 for the overrun
  // and 8 for the frame error are taken together as 10.
  EXPECT_EQ(core.RaisedEvents(), (std::vector<DWORD>{EV_ERR, EV_ERR}));
  EXPECT_EQ(dev.GetAndClearLineErrors(), CE_OVERRUN | CE_FRAME);
  EXPECT_EQ(dev.GetAndClearLineErrors(), 0u);
}

TEST_F(PortDeviceLineTest, LineErrorsFromManyThreadsAreAllKept) {
  TestPortDevice& dev = MakeOpen();
  const DWORD bits[] = {CE_RXOVER, CE_OVERRUN, CE_RXPARITY, CE_FRAME, CE_BREAK};
  std::vector<std::thread> threads;
  for (DWORD bit : bits) {
    // The bit is captured by value because the loop variable changes while the threads run. The
    // device is captured by reference, which holds because all threads are joined before the test
    // ends.
    threads.emplace_back([&dev, bit] {
      for (int i = 0; i < 50; ++i) dev.NotifyLineError(bit);
    });
  }
  DWORD taken = 0;
  // Takes run against the reporting threads on purpose. A bit may turn up in any of them, so the
  // results are combined, and a last take after the joins collects the rest. Five threads with 50
  // reports each make 250 events.
  for (int i = 0; i < 50; ++i) taken |= dev.GetAndClearLineErrors();
  for (std::thread& thread : threads) thread.join();
  taken |= dev.GetAndClearLineErrors();
  EXPECT_EQ(taken, CE_RXOVER | CE_OVERRUN | CE_RXPARITY | CE_FRAME | CE_BREAK);
  EXPECT_EQ(core.RaisedEvents().size(), 250u);
}

// open chooses how far the device is brought up; notification says whether the system is told that
// a serial connection was detected.
struct CarrierCase {
  const char* name;
  bool open;
  DWORD events;
  DWORD modemStatus;
  bool notification;
};
void PrintTo(const CarrierCase& row, std::ostream* out) { *out << row.name; }

class CarrierNotificationTest : public PortDeviceTest, public ::testing::WithParamInterface<CarrierCase> {};

TEST_P(CarrierNotificationTest, ReportEvents) {
  const CarrierCase& row = GetParam();
  TestPortDevice& dev = row.open ? MakeOpen() : MakeSetUp();
  // The test compares a difference, so notifications counted earlier do not matter.
  const unsigned long before = host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED);
  EXPECT_TRUE(dev.ReportEvents(row.events, row.modemStatus));
  // The core receives the events unchanged in every row, whether or not a notification goes out as
  // well.
  EXPECT_EQ(core.RaisedEvents(), std::vector<DWORD>{row.events});
  EXPECT_EQ(host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED) - before, row.notification ? 1u : 0u);
}

// A notification needs three things at once: a closed port, a carrier change among the events, and
// the carrier on in the status. Each of the other rows lacks exactly one of them.
INSTANTIATE_TEST_SUITE_P(
    PortState, CarrierNotificationTest,
    ::testing::Values(CarrierCase{"ClosedCarrierOn", false, EV_RLSD | EV_CTS, MS_RLSD_ON, true},
                      CarrierCase{"ClosedCarrierOff", false, EV_RLSD, MS_CTS_ON, false},
                      CarrierCase{"ClosedOtherEvent", false, EV_CTS, MS_RLSD_ON, false},
                      CarrierCase{"OpenCarrierOn", true, EV_RLSD, MS_RLSD_ON, false}),
    [](const ::testing::TestParamInfo<CarrierCase>& info) { return std::string(info.param.name); });

TEST_F(PortDeviceLineTest, CtsAndDsrAreReadAfresh) {
  TestPortDevice& dev = Make();
  // A line is low when its bit is absent, so 0 makes both low. Changing the field between calls
  // changes the answer, which shows that no earlier reading is kept. The last row adds the carrier
  // bit, and it affects neither answer.
  const std::tuple<DWORD, BOOL, BOOL> cases[] = {
      {0, TRUE, TRUE},
      {MS_CTS_ON, FALSE, TRUE},
      {MS_DSR_ON, TRUE, FALSE},
      {MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON, FALSE, FALSE},
  };
  for (const auto& [lines, ctsLow, dsrLow] : cases) {
    dev.modemLines = lines;
    EXPECT_EQ(dev.CtsIsLow(), ctsLow) << lines;
    EXPECT_EQ(dev.DsrIsLow(), dsrLow) << lines;
  }
}

}  // namespace
