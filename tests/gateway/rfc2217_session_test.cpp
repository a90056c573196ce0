// The Telnet session against scripted client byte streams, over a port that
// records what it is asked: every com-port command and query, IAC inside
// values, malformed, oversized and unknown subnegotiations, garbage, and a
// stream that stops in the middle of a subnegotiation.
#include "gateway/rfc2217_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/gateway/fake_com_port.h"

namespace gateway::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Only IAC has to be escaped inside data. The other command bytes have a meaning only straight
// after an IAC, so a plain 240 or 250 in a value travels as it is.
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t kComPort = 44;

// Doubles each 255, the Telnet escape for a literal one: {1, 255, 2} becomes {1, 255, 255, 2}. It
// serves both for subnegotiation parameters and for the plain data stream.
Bytes Escaped(const Bytes& bytes) {
  Bytes out;
  for (uint8_t b : bytes) {
    out.push_back(b);
    if (b == IAC) out.push_back(IAC);
  }
  return out;
}

// IAC SB 44 <parameters, IAC doubled> IAC SE
Bytes Sb(const Bytes& parameters) {
  Bytes out = {IAC, SB, kComPort};
  const Bytes body = Escaped(parameters);
  out.insert(out.end(), body.begin(), body.end());
  // The closing IAC SE is added after the escaping. Passed through Escaped, its IAC would be
  // doubled and read as a value of 255, and the subnegotiation would stay open.
  out.push_back(IAC);
  out.push_back(SE);
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::string Hex(const uint8_t* data, std::size_t size) {
  std::string text;
  // One space, two hex digits and the terminating zero fill the four bytes exactly. The first byte
  // is printed without the space, so {0x61, 0xFF} gives "61 ff".
  char byte[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", data[i]);
    text += byte;
  }
  return text;
}

// Bytes go in through Feed; what the session sends to the client gathers in toClient, and the data
// it passes on gathers in toPort. GoogleTest builds a new fixture for each test, so masks, agreed
// options and the fake port's settings do not carry over.
class Session : public ::testing::Test {
 protected:
  Session()
      : session(
            port,
            [this](const uint8_t* data, std::size_t size) {
              toClient.insert(toClient.end(), data, data + size);
              return true;
            },
            [this](const uint8_t* data, std::size_t size) {
              // Data goes into the same log as the commands the fake port records. That one list
              // is what lets a test check the order of data against commands; toPort alone holds
              // the bytes without it.
              port.log.push_back("write " + Hex(data, size));
              toPort.insert(toPort.end(), data, data + size);
            },
            [this] { return lines; }, "test port") {}

  bool Feed(const Bytes& raw) { return session.FromClient(raw.data(), raw.size()); }

  // The swap leaves toClient empty, so each check sees only what was sent since the last call. A
  // test that skips a call finds older answers in front of the one it expects.
  Bytes TakeOutput() {
    Bytes out;
    out.swap(toClient);
    return out;
  }

  // The client agrees to the com-port option; the session's first modem
  // report is dropped.
  void Agree() {
    // WILL 44 alone is enough to agree. TakeOutput then drops the offers and the DO 44 along with
    // the report, and clearing the log lets tests compare it whole. A failed ASSERT only returns
    // from this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    session.Begin();
    ASSERT_TRUE(Feed({IAC, WILL, kComPort}));
    TakeOutput();
    port.log.clear();
  }

  FakeComPort port;
  Bytes toClient;
  Bytes toPort;
  // The session reads this through its last callback, so a test that wants another first modem
  // report must change it before the client agrees.
  uint8_t lines = modem::kCts | modem::kDsr;
  // Declared last so that it is built after the port and the buffers its callbacks use, and
  // destroyed before them. Moving it up would break that order.
  Rfc2217Session session;
};

TEST_F(Session, OffersItsOptionsAndReportsTheModemOnceTheClientAgrees) {
  session.Begin();
  const Bytes offers = TakeOutput();
  // Option 0 is binary transmission and 3 is suppress-go-ahead, each offered for both directions.
  // The com-port option is not among the offers: the session answers it once the client brings it
  // up.
  const Bytes expected = {IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3};
  EXPECT_EQ(offers, expected);
  EXPECT_FALSE(session.ComPortAgreed());

  session.NotifyModemState(modem::kCts | modem::kDeltaCts);
  EXPECT_TRUE(TakeOutput().empty()) << "no notification before the option is agreed";

  // pyserial's opening: DO ECHO, WILL SGA, DO SGA, DO 44, WILL 44.
  ASSERT_TRUE(Feed({IAC, DO, 1, IAC, WILL, 3, IAC, DO, 3, IAC, DO, kComPort, IAC, WILL, kComPort}));
  EXPECT_TRUE(session.ComPortAgreed());
  const Bytes answer = TakeOutput();
  const Bytes wontEcho = {IAC, WONT, 1};
  const Bytes willComPort = {IAC, WILL, kComPort};
  // Server codes are the client's plus 100, so modem notification 7 goes out as 107. The first
  // report carries the present line states with no delta bits, since nothing has changed yet.
  const Bytes modemReport = Sb({107, static_cast<uint8_t>(modem::kCts | modem::kDsr)});
  // Looks for a run of bytes anywhere in the answer, so this test does not fix the order in which
  // the options are answered.
  auto contains = [&](const Bytes& part) { return std::search(answer.begin(), answer.end(), part.begin(), part.end()) != answer.end(); };
  EXPECT_TRUE(contains(wontEcho));
  EXPECT_TRUE(contains(willComPort));
  EXPECT_TRUE(contains(modemReport));
  const Bytes doComPort = {IAC, DO, kComPort};
  EXPECT_TRUE(contains(doComPort));
  const Bytes doSga = {IAC, DO, 3};
  EXPECT_FALSE(contains(doSga)) << "an option already asked for is not asked again";

  // Repeated agreement does not repeat anything.
  ASSERT_TRUE(Feed({IAC, WILL, kComPort, IAC, DO, kComPort}));
  EXPECT_TRUE(TakeOutput().empty());
}

TEST_F(Session, AClientAskingOnlyForTheServersSideAgreesToo) {
  session.Begin();
  TakeOutput();
  ASSERT_TRUE(Feed({IAC, DO, kComPort}));
  EXPECT_TRUE(session.ComPortAgreed());
  // The exact comparison fixes the order: the WILL that accepts the option comes before the first
  // report, so the client never gets a com-port subnegotiation ahead of the agreement.
  const Bytes expected = Join({{IAC, WILL, kComPort}, Sb({107, static_cast<uint8_t>(modem::kCts | modem::kDsr)})});
  EXPECT_EQ(TakeOutput(), expected);
  ASSERT_TRUE(Feed({IAC, WILL, kComPort}));
  EXPECT_EQ(TakeOutput(), (Bytes{IAC, DO, kComPort})) << "one first report only";
}

TEST_F(Session, TheFirstModemReportGoesOutEvenWithNoLineOn) {
  // A modem state of 0 still has to be sent, because silence would leave the client unable to tell
  // "all lines off" from "not reported yet".
  lines = 0;
  session.Begin();
  TakeOutput();
  ASSERT_TRUE(Feed({IAC, WILL, kComPort}));
  EXPECT_EQ(TakeOutput(), Join({{IAC, DO, kComPort}, Sb({107, 0})}));
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters and digits.
struct CommandCase {
  const char* name;
  Bytes command;                  // the subnegotiation's parameters
  Bytes reply;                    // the answer's parameters; empty: none
  std::vector<std::string> log;  // what the port was asked
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure instead of a
// dump of the struct's bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class Commands : public Session, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, AreCarriedOutAndAnsweredWithTheValueInForce) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  const CommandCase& c = GetParam();
  ASSERT_TRUE(Feed(Sb(c.command)));
  // An empty reply means that nothing at all is sent. Sb of an empty list would still give the
  // frame IAC SB 44 IAC SE, hence the separate case.
  EXPECT_EQ(TakeOutput(), c.reply.empty() ? Bytes{} : Sb(c.reply));
  EXPECT_EQ(port.log, c.log);
}

// Setting flow control for both directions first switches the DSR and DTR handshakes off, then
// sets outbound before inbound. The log is compared in order, so swapping these port calls fails
// the rows that use the lists.
const std::vector<std::string> kToXonXoff = {"dsrflow off", "dtrflow off", "outbound xonxoff", "inbound xonxoff"};
const std::vector<std::string> kToHardware = {"dsrflow off", "dtrflow off", "outbound hardware", "inbound hardware"};
const std::vector<std::string> kToNone = {"dsrflow off", "dtrflow off", "outbound none", "inbound none"};

// Rates are four bytes, high byte first: 0x4B00 is 19200, 0x2580 is the fake's initial 9600 and
// 0x38400 is 230400. A 0 asks for the present value without touching the port. Refused and
// out-of-range rows both answer with the old value, but differ in the log: a refused one reached
// the port, an out-of-range one did not. Control questions answer with the code of the state, so
// {5, 7} gives 8 for DTR on. Wrong lengths get neither answer nor port call.
INSTANTIATE_TEST_SUITE_P(
    Table, Commands,
    ::testing::Values(
        CommandCase{"SignatureAsked", {0}, {100, 't', 'e', 's', 't', ' ', 'p', 'o', 'r', 't'}, {}},
        CommandCase{"SignatureOfTheClientKept", {0, 'p', 'y'}, {}, {}},
        CommandCase{"BaudRateSet", {1, 0, 0, 0x4B, 0x00}, {101, 0, 0, 0x4B, 0x00}, {"format 19200 8 1 1"}},
        CommandCase{"BaudRateAsked", {1, 0, 0, 0, 0}, {101, 0, 0, 0x25, 0x80}, {}},
        CommandCase{"BaudRateRefused", {1, 0, 0x03, 0x84, 0x00}, {101, 0, 0, 0x25, 0x80}, {"format 230400 8 1 1"}},
        CommandCase{"BaudRateUnchanged", {1, 0, 0, 0x25, 0x80}, {101, 0, 0, 0x25, 0x80}, {}},
        CommandCase{"DataSizeSet", {2, 7}, {102, 7}, {"format 9600 7 1 1"}},
        CommandCase{"DataSizeAsked", {2, 0}, {102, 8}, {}},
        CommandCase{"DataSizeOutOfRange", {2, 9}, {102, 8}, {}},
        CommandCase{"ParitySet", {3, 3}, {103, 3}, {"format 9600 8 3 1"}},
        CommandCase{"ParitySpace", {3, 5}, {103, 5}, {"format 9600 8 5 1"}},
        CommandCase{"ParityAsked", {3, 0}, {103, 1}, {}},
        CommandCase{"ParityOutOfRange", {3, 6}, {103, 1}, {}},
        CommandCase{"StopSizeSet", {4, 2}, {104, 2}, {"format 9600 8 1 2"}},
        CommandCase{"StopSizeRefused", {4, 3}, {104, 1}, {"format 9600 8 1 3"}},
        CommandCase{"StopSizeAsked", {4, 0}, {104, 1}, {}},
        CommandCase{"StopSizeOutOfRange", {4, 4}, {104, 1}, {}},
        CommandCase{"OutboundFlowAsked", {5, 0}, {105, 1}, {}},
        CommandCase{"FlowNone", {5, 1}, {105, 1}, kToNone},
        CommandCase{"FlowXonXoff", {5, 2}, {105, 2}, kToXonXoff},
        CommandCase{"FlowHardware", {5, 3}, {105, 3}, kToHardware},
        CommandCase{"BreakAsked", {5, 4}, {105, 6}, {}},
        CommandCase{"BreakOn", {5, 5}, {105, 5}, {"break on"}},
        CommandCase{"BreakOff", {5, 6}, {105, 6}, {"break off"}},
        CommandCase{"DtrAsked", {5, 7}, {105, 8}, {}},
        CommandCase{"DtrOn", {5, 8}, {105, 8}, {"dtr on"}},
        CommandCase{"DtrOff", {5, 9}, {105, 9}, {"dtr off"}},
        CommandCase{"RtsAsked", {5, 10}, {105, 11}, {}},
        CommandCase{"RtsOn", {5, 11}, {105, 11}, {"rts on"}},
        CommandCase{"RtsOff", {5, 12}, {105, 12}, {"rts off"}},
        CommandCase{"InboundFlowAsked", {5, 13}, {105, 14}, {}},
        CommandCase{"InboundNone", {5, 14}, {105, 14}, {"dtrflow off", "inbound none"}},
        CommandCase{"InboundXonXoff", {5, 15}, {105, 15}, {"dtrflow off", "inbound xonxoff"}},
        CommandCase{"InboundHardware", {5, 16}, {105, 16}, {"dtrflow off", "inbound hardware"}},
        CommandCase{"DcdFlowNotAvailable", {5, 17}, {105, 1}, {}},
        CommandCase{"DtrFlow", {5, 18}, {105, 18}, {"inbound none", "dtrflow on"}},
        CommandCase{"DsrFlow", {5, 19}, {105, 19}, {"outbound none", "dsrflow on"}},
        CommandCase{"ControlUnknownIsAnsweredWithTheFlowInForce", {5, 20}, {105, 1}, {}},
        CommandCase{"ControlHighestUnknown", {5, 255}, {105, 1}, {}},
        CommandCase{"ControlWithoutValue", {5}, {}, {}},
        CommandCase{"Suspend", {8}, {}, {}},
        CommandCase{"Resume", {9}, {}, {}},
        CommandCase{"LineStateMask", {10, 0x0E}, {110, 0x0E}, {}},
        CommandCase{"ModemStateMask", {11, 0x30}, {111, 0x30}, {}},
        CommandCase{"PurgeReceived", {12, 1}, {112, 1}, {"purge received"}},
        CommandCase{"PurgeToSend", {12, 2}, {112, 2}, {"purge tosend"}},
        CommandCase{"PurgeBoth", {12, 3}, {112, 3}, {"purge received tosend"}},
        CommandCase{"PurgeUnknownIsAnsweredAsNothingPurged", {12, 4}, {112, 0}, {}},
        CommandCase{"PurgeZero", {12, 0}, {112, 0}, {}},
        CommandCase{"NotificationsAreTheServers", {6, 1}, {}, {}},
        CommandCase{"ModemNotificationFromClient", {7, 0x10}, {}, {}},
        CommandCase{"UnknownCode", {50, 1, 2}, {}, {}},
        CommandCase{"ServerCodeFromClient", {101, 0, 0, 0x4B, 0}, {}, {}},
        CommandCase{"Empty", {}, {}, {}},
        CommandCase{"BaudRateTruncated", {1, 0, 0x4B}, {}, {}},
        CommandCase{"BaudRateTooLong", {1, 0, 0, 0x4B, 0, 0}, {}, {}},
        CommandCase{"DataSizeTooLong", {2, 7, 7}, {}, {}},
        CommandCase{"MaskWithoutValue", {10}, {}, {}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

TEST_F(Session, TheStopSizeAnswerIsTheFramingTheChipUses) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  // Set directly on the fake, so no command or answer for the data size mixes with the output.
  // Code 3 means 1.5 stop bits: the client asks for 2 and must be told 3, both when setting and
  // when asking.
  port.format.dataSize = 5;
  ASSERT_TRUE(Feed(Join({Sb({4, 2}), Sb({4, 0})})));
  EXPECT_EQ(TakeOutput(), Join({Sb({104, 3}), Sb({104, 3})})) << "two stop bits of 5 data bits are one and a half";
}

TEST_F(Session, ARefusedSettingIsToldToTheOperator) {
  std::vector<std::string> told;
  session.SetRefusalSink([&](const std::string& what) { told.push_back(what); });
  ASSERT_NO_FATAL_FAILURE(Agree());
  ASSERT_TRUE(Feed(Sb({1, 0, 0x03, 0x84, 0x00})));
  EXPECT_EQ(TakeOutput(), Sb({101, 0, 0, 0x25, 0x80}));
  ASSERT_EQ(told.size(), 1u);
  // The message has to name both the rate refused and the rate that stays, as the answer to the
  // client carries only the latter.
  EXPECT_NE(told[0].find("230400"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find("9600"), std::string::npos) << told[0];
  ASSERT_TRUE(Feed(Sb({1, 0, 0, 0x4B, 0x00})));
  EXPECT_EQ(told.size(), 1u) << "a setting carried out is not a refusal";
}

TEST_F(Session, ALineTheDriverOwnsIsAnsweredWithItsState) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  // Value 3 hands RTS to hardware flow control. The request to drop it, 12, is therefore answered
  // with 11, RTS on: the line's real state and not an echo of the request.
  ASSERT_TRUE(Feed(Join({Sb({5, 3}), Sb({5, 12})})));
  EXPECT_EQ(TakeOutput(), Join({Sb({105, 3}), Sb({105, 11})}));
}

TEST_F(Session, IacInsideValuesIsUndoubledInAndDoubledOut) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  ASSERT_TRUE(Feed(Join({Sb({1, 0, 0, 0xFF, 0xFF}), Sb({11, 0xFF})})));
  EXPECT_EQ(port.format.baudRate, 65535u);
  // Written out by hand and not with Sb, so that a mistake in Escaped cannot hide one in the
  // session. The rate 65535 ends in two 255 bytes, which become four on the wire, followed by the
  // IAC of the closing pair.
  const Bytes expected = {IAC, SB, kComPort, 101, 0, 0, IAC, IAC, IAC, IAC, IAC, SE,
                          IAC, SB, kComPort, 111, IAC, IAC, IAC, SE};
  EXPECT_EQ(TakeOutput(), expected);
}

TEST_F(Session, ACommandSplitAnywhereIsCarriedOutOnce) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  const Bytes command = Sb({1, 0, 0, 0xFF, 0xFF});
  // The frame is 12 bytes long, so the cuts run from 1 to 11. They include cuts between the halves
  // of a doubled IAC and between the last IAC and SE, where the parser must remember a pending IAC
  // across calls.
  for (std::size_t cut = 1; cut < command.size(); ++cut) {
    // Back to 9600 in each round, since a rate that is already in force does not reach the port
    // and the log would stay empty from the second cut on.
    port.format.baudRate = 9600;
    port.log.clear();
    ASSERT_TRUE(Feed(Bytes(command.begin(), command.begin() + cut)));
    EXPECT_TRUE(TakeOutput().empty()) << "cut at " << cut;
    ASSERT_TRUE(Feed(Bytes(command.begin() + cut, command.end())));
    EXPECT_EQ(TakeOutput(), Sb({101, 0, 0, 0xFF, 0xFF})) << "cut at " << cut;
    EXPECT_EQ(port.log, std::vector<std::string>{"format 65535 8 1 1"}) << "cut at " << cut;
  }
}

TEST_F(Session, DataAndCommandsReachThePortInTheirOrder) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  // Data before a command must be written out before the command runs, or 'a' would leave at the
  // new rate. NUL, CR and LF pass through unchanged, and each stretch between commands arrives as
  // one write.
  ASSERT_TRUE(Feed(Join({{'a', IAC, IAC, 'b'}, Sb({1, 0, 0, 0x4B, 0}), {'c', 0, 13, 10}, Sb({5, 9}), {'d'}})));
  const std::vector<std::string> expected = {"write 61 ff 62", "format 19200 8 1 1", "write 63 00 0d 0a",
                                             "dtr off", "write 64"};
  EXPECT_EQ(port.log, expected);
}

TEST_F(Session, PortDataHasItsIacDoubled) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(session.FromPort(all.data(), all.size()));
  EXPECT_EQ(TakeOutput(), Escaped(all));
  // And the client's doubled stream comes back as the same bytes.
  ASSERT_TRUE(Feed(Escaped(all)));
  EXPECT_EQ(toPort, all);
}

TEST_F(Session, SuspendHoldsUntilResumeAndRepeatedSuspendsCountOnce) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  EXPECT_FALSE(session.Suspended());
  // Two suspends followed by one resume must release the session, so the state is a flag and not a
  // counter. Neither command is answered.
  ASSERT_TRUE(Feed(Join({Sb({8}), Sb({8})})));
  EXPECT_TRUE(session.Suspended());
  ASSERT_TRUE(Feed(Sb({9})));
  EXPECT_FALSE(session.Suspended());
  EXPECT_TRUE(TakeOutput().empty());
}

TEST_F(Session, NotificationsFollowTheClientsMasks) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  session.NotifyLineState(line::kFraming);
  EXPECT_TRUE(TakeOutput().empty()) << "the line-state mask starts at 0";
  session.NotifyModemState(modem::kCts | modem::kDeltaCts);
  EXPECT_EQ(TakeOutput(), Sb({107, modem::kCts | modem::kDeltaCts})) << "the modem-state mask starts at 255";

  ASSERT_TRUE(Feed(Join({Sb({10, line::kFraming | line::kBreak}), Sb({11, modem::kDeltaCts})})));
  TakeOutput();
  // The mask keeps framing and break, so framing with parity goes out as framing alone. An overrun
  // by itself masks to 0 and is not sent.
  session.NotifyLineState(line::kFraming | line::kParity);
  EXPECT_EQ(TakeOutput(), Sb({106, line::kFraming}));
  session.NotifyLineState(line::kOverrun);
  EXPECT_TRUE(TakeOutput().empty());
  session.NotifyModemState(modem::kCts | modem::kDsr | modem::kDeltaDsr);
  EXPECT_TRUE(TakeOutput().empty()) << "nothing left after the mask";
  session.NotifyModemState(modem::kDeltaCts);
  EXPECT_EQ(TakeOutput(), Sb({107, modem::kDeltaCts}));

  // Either side of the option is enough for agreement, as the earlier tests show, so the client
  // withdraws both.
  ASSERT_TRUE(Feed({IAC, WONT, kComPort, IAC, DONT, kComPort}));
  TakeOutput();
  session.NotifyModemState(modem::kDeltaCts);
  EXPECT_TRUE(TakeOutput().empty()) << "the client turned the option off";
}

TEST_F(Session, OversizedAndForeignSubnegotiationsAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  // Starts with the baud rate code, so a parser that cut the excess off and carried out the rest
  // would show up in the port's log.
  Bytes huge = {1};
  huge.resize(100000, 0x42);
  Bytes foreign = {IAC, SB, 24, 1, 2, 3, IAC, SE};  // terminal type, never negotiated
  Feed(Join({Sb(huge), foreign}));
  EXPECT_TRUE(port.log.empty()) << "nothing of it reaches the port, not even as data";
  TakeOutput();
  port.log.clear();
  // Plain data and a valid command straight afterwards show that the parser is back in its normal
  // state. toPort holding just 'x' shows that no part of the ignored frames was taken for data.
  ASSERT_TRUE(Feed(Join({{'x'}, Sb({2, 7})})));
  EXPECT_EQ(TakeOutput(), Sb({102, 7})) << "the session goes on";
  EXPECT_EQ(toPort, Bytes{'x'});
}

TEST_F(Session, GarbageNeverCrashesOrHangs) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  // The fixed seed gives the same bytes in every run, so a failure can be repeated. The unsigned
  // arithmetic wraps at 32 bits by definition, and the generator's higher bits are used because
  // its low ones repeat quickly.
  uint32_t state = 12345;
  for (int round = 0; round < 64; ++round) {
    Bytes garbage(1024);
    for (uint8_t& b : garbage) {
      state = state * 1103515245u + 12345u;
      const uint8_t r = static_cast<uint8_t>(state >> 16);
      // Plenty of IAC, SB, SE and the option's code to reach deep states.
      b = (r & 7) == 0 ? IAC : (r & 7) == 1 ? SB : (r & 7) == 2 ? SE : (r & 7) == 3 ? kComPort : r;
    }
    if (!Feed(garbage)) break;  // a fatal stream error ends the session
  }
  // Closes a subnegotiation the garbage may have left open, so its end is handled too. The result
  // does not matter here; the test passes by getting to its end.
  Feed({IAC, SE});
  SUCCEED();
}

TEST_F(Session, AStreamEndingInsideASubnegotiationLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  // Three of the four rate bytes have arrived, 0, 0 and one undoubled 255, and no IAC SE. Nothing
  // may be answered or carried out before the end marker.
  ASSERT_TRUE(Feed({IAC, SB, kComPort, 1, 0, 0, IAC, IAC}));
  EXPECT_TRUE(TakeOutput().empty());
  EXPECT_TRUE(port.log.empty());
  // The fixture now destroys the session with the subnegotiation open: the
  // sanitizer builds see any leak or bad access.
}

TEST(ComPortControl, TakesAPlainBufferOfAnyLength) {
  FakeComPort port;
  std::vector<Bytes> replies;
  ComPortControl control(port, [&](const Bytes& reply) { replies.push_back(reply); }, "sig");
  control.Handle(nullptr, 0);
  const Bytes baud = {1, 0, 0, 0x4B, 0};
  control.Handle(baud.data(), baud.size());
  // Here the buffer has no Telnet framing or doubling. Lengths 0 to 4 are silently ignored and
  // only the full 5 bytes are answered, which with the call above makes two replies. The second
  // comes although the rate is already in force.
  for (std::size_t size = 0; size <= baud.size(); ++size) control.Handle(baud.data(), size);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], (Bytes{101, 0, 0, 0x4B, 0}));
  EXPECT_EQ(replies[1], (Bytes{101, 0, 0, 0x4B, 0}));
}

}  // namespace
}  // namespace gateway::testing
