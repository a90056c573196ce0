// The RFC 2217 server on the emulated PC, over real sockets: COM1 with a
// loopback plug, unpaced, served on a free port of 127.0.0.1.
#include "gateway/rfc2217_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <string>

#include "gateway/com_port.h"
#include "tests/e2e/e2e_support.h"
#include "tests/gateway/chip_format.h"
#include "tests/gateway/telnet_client.h"

namespace gateway::testing {
namespace {

using Bytes = TelnetClient::Bytes;

Bytes Baud(uint32_t rate) {
  return {static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16), static_cast<uint8_t>(rate >> 8),
          static_cast<uint8_t>(rate)};
}

// SET-BAUDRATE with a rate.
Bytes SetBaud(uint32_t rate) {
  return {1, static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16), static_cast<uint8_t>(rate >> 8),
          static_cast<uint8_t>(rate)};
}

// DSR flow control with DTR (the plug's DSR) low: the port sends nothing.
void HoldThePort(TelnetClient& client) {
  EXPECT_EQ(client.Ask({5, 19}), Bytes{19});
  EXPECT_EQ(client.Ask({5, 9}), Bytes{9});
}

class Rfc2217ServerTest : public e2e::E2eTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartOn(e2e::Device::Plain)); }

  void StartOn(e2e::Device device) {
    ASSERT_NO_FATAL_FAILURE(Start({{1, device, e2e::Bus::Io, 1, e2e::Line::Loopback, e2e::Time::Unpaced, ""}}));
    std::string error;
    server = Rfc2217Server::Start("COM1", "127.0.0.1", 0, &error);
    ASSERT_NE(server, nullptr) << error;
    ASSERT_NE(server->Port(), 0);
  }

  void TearDown() override {
    server.reset();
    E2eTest::TearDown();
  }

  // Connects and waits for the option to be agreed and the first modem
  // report.
  void Connect(TelnetClient& client) {
    ASSERT_TRUE(client.Connect(server->Port()));
    ASSERT_TRUE(client.Await(107).has_value()) << "no modem report";
    ASSERT_TRUE(e2e::Eventually([&] { return client.Agreed(); }));
  }

  std::unique_ptr<Rfc2217Server> server;
};

TEST_F(Rfc2217ServerTest, AnAddressItCannotListenOnIsOneLineOfError) {
  std::string error;
  EXPECT_EQ(Rfc2217Server::Start("COM1", "localhost", 0, &error), nullptr);
  EXPECT_NE(error.find("not a numeric IP address"), std::string::npos) << error;
  EXPECT_EQ(Rfc2217Server::Start("COM1", "127.0.0.1", server->Port(), &error), nullptr);
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(server->Port())), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
  // IPv6 works where the host has it.
  auto six = Rfc2217Server::Start("COM1", "::1", 0, &error);
  if (six) {
    EXPECT_NE(six->Port(), 0);
  }
}

TEST_F(Rfc2217ServerTest, EveryByteValueGoesBothWays) {
  TelnetClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  // Hardware flow control: without it a loaded host may let the receive
  // ring overflow while the plug sends as fast as the chip takes bytes.
  EXPECT_EQ(client.Ask({5, 3}), Bytes{3});
  Bytes data;
  for (int round = 0; round < 16; ++round) {
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<uint8_t>(i ^ round));
  }
  client.SendData(data);
  const Bytes got = client.AwaitData(data.size(), 30000);
  EXPECT_TRUE(e2e::SameBytes(got, data));
  // The counts follow the calls that moved the bytes, which return after
  // the bytes have been seen.
  EXPECT_TRUE(e2e::Eventually([&] {
    const ServerStats stats = server->Stats();
    return stats.bytesFromPort == data.size() && stats.bytesToPort == data.size();
  }));
  const ServerStats stats = server->Stats();
  EXPECT_TRUE(stats.clientConnected);
  EXPECT_EQ(stats.clientsServed, 1u);
}

TEST_F(Rfc2217ServerTest, LineSettingsReachThePortAndARefusedOneIsAnsweredWithTheOneInForce) {
  TelnetClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  EXPECT_EQ(client.Ask(SetBaud(19200)), Baud(19200));
  EXPECT_EQ(client.Ask({2, 7}), Bytes{7});
  EXPECT_EQ(client.Ask({3, 3}), Bytes{3});
  EXPECT_EQ(client.Ask({4, 2}), Bytes{2});

  // The chip runs with them (a handle without rights, which another
  // program could hold now, may read only the modem status and the mask).
  const auto chip = ChipFormat(Model(1));
  EXPECT_NEAR(chip.BaudRate(), 19200.0, 19200.0 * 0.01);
  EXPECT_EQ(chip.DataBits(), 7u);
  EXPECT_TRUE(chip.HasParity());
  EXPECT_EQ(chip.StopHalfBits(), 4u);

  // A rate the chip cannot make, and one and a half stop bits with 7 data
  // bits: the answer is what holds.
  EXPECT_EQ(client.Ask(SetBaud(1000000)), Baud(19200));
  EXPECT_EQ(client.Ask({1, 0, 0, 0, 0}), Baud(19200));
  EXPECT_EQ(client.Ask({2, 0}), Bytes{7});
}

TEST_F(Rfc2217ServerTest, ASecondClientIsRefusedWhileTheFirstWorksOn) {
  TelnetClient first;
  ASSERT_NO_FATAL_FAILURE(Connect(first));
  TelnetClient second;
  ASSERT_TRUE(second.Connect(server->Port(), false));
  ASSERT_TRUE(second.AwaitClosed());
  const Bytes refusal = second.AwaitData(1, 0);
  EXPECT_NE(std::string(refusal.begin(), refusal.end()).find("COM1 is already served to another client"),
            std::string::npos);

  const Bytes data = {1, 2, 3, 0xFF, 4};
  first.SendData(data);
  EXPECT_TRUE(e2e::SameBytes(first.AwaitData(data.size()), data));
  EXPECT_EQ(server->Stats().clientsServed, 1u);
}

TEST_F(Rfc2217ServerTest, ASecondClientThatShutsItsSendingSideAtOnceStillReadsWhyItIsRefused) {
  TelnetClient first;
  ASSERT_NO_FATAL_FAILURE(Connect(first));
  TelnetClient second;
  ASSERT_TRUE(second.Connect(server->Port(), false));
  second.ShutSending();
  ASSERT_TRUE(second.AwaitClosed());
  const Bytes refusal = second.AwaitData(1, 0);
  EXPECT_EQ(std::string(refusal.begin(), refusal.end()), "COM1 is already served to another client\r\n");
}

TEST_F(Rfc2217ServerTest, ThePortHeldByAnotherProgramIsReportedToTheClient) {
  HANDLE other = Open(1);
  TelnetClient client;
  ASSERT_TRUE(client.Connect(server->Port(), false));
  ASSERT_TRUE(client.AwaitClosed());
  const Bytes refusal = client.AwaitData(1, 0);
  EXPECT_NE(std::string(refusal.begin(), refusal.end()).find("COM1 is in use by another program"),
            std::string::npos);
  EXPECT_TRUE(CloseHandle(other));
}

TEST_F(Rfc2217ServerTest, AClientThatLeavesIsReplacedAtOnceAndThePortStartsAfresh) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TelnetClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client));
    EXPECT_EQ(client.Ask({1, 0, 0, 0, 0}), Baud(9600)) << "each session starts with the port's defaults";
    EXPECT_EQ(client.Ask(SetBaud(57600)), Baud(57600));
    const Bytes data = {static_cast<uint8_t>(round), 0xFF, 0x00};
    client.SendData(data);
    EXPECT_TRUE(e2e::SameBytes(client.AwaitData(data.size()), data));
    client.Close();
  }
  EXPECT_TRUE(e2e::Eventually([&] { return !server->Stats().clientConnected; }));
  EXPECT_EQ(server->Stats().clientsServed, 20u);
  // The port is free again for any program.
  HANDLE port = Open(1);
  EXPECT_TRUE(CloseHandle(port));
}

TEST_F(Rfc2217ServerTest, AClientThatDoesNotReadHoldsTheFarEndBackAndLosesNothing) {
  TelnetClient client;
  ASSERT_TRUE(client.Connect(server->Port(), true, 4096));
  ASSERT_TRUE(client.Await(107).has_value());
  EXPECT_EQ(client.Ask({5, 3}), Bytes{3});
  client.PauseReading(true);
  // More than the server's socket buffer and the client's hold.
  const Bytes data = e2e::Pattern(128 * 1024, 11);
  std::thread sender([&] { client.SendData(data); });  // blocks while the server holds back
  // The gateway stops reading the port, the ring fills and the driver drops
  // RTS: the plug's CTS holds the transmitter.
  EXPECT_TRUE(e2e::Eventually([&] { return !(Model(1).Peek().mcr & machine::uart16550::Mcr::kRts); }, 30000))
      << "the port was read on although the client took nothing";
  client.PauseReading(false);
  const Bytes got = client.AwaitData(data.size(), 60000);
  sender.join();
  EXPECT_TRUE(e2e::SameBytes(got, data));
}

TEST_F(Rfc2217ServerTest, AClientLeavingWhileThePortHoldsItsDataBackFreesThePort) {
  TelnetClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  HoldThePort(client);
  client.SendData(e2e::Pattern(2000, 5));
  ASSERT_TRUE(e2e::Eventually([&] { return Model(1).Counters().transmitted == 0 && server->Stats().clientConnected; }));
  client.Close();
  EXPECT_TRUE(e2e::Eventually([&] { return !server->Stats().clientConnected; }, 10000));
  HANDLE port = CreateFile(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(port, INVALID_HANDLE_VALUE) << "the port is free for the next program";
  if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
}

TEST_F(Rfc2217ServerTest, ModemLinesAndBreaksAreNotified) {
  TelnetClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  // The plug feeds RTS back as CTS and DTR as DSR (and carrier). Reports
  // of the lines' rise at the open may come first.
  auto awaitModem = [&](uint8_t delta, uint8_t line, bool on) {
    for (;;) {
      const std::optional<Bytes> note = client.Await(107);
      if (!note.has_value()) return false;
      if (((*note)[0] & delta) && (((*note)[0] & line) != 0) == on) return true;
    }
  };
  EXPECT_EQ(client.Ask({5, 12}), Bytes{12});
  EXPECT_TRUE(awaitModem(modem::kDeltaCts, modem::kCts, false)) << "no report of CTS falling";
  EXPECT_EQ(client.Ask({5, 10}), Bytes{12});
  EXPECT_EQ(client.Ask({5, 11}), Bytes{11});
  EXPECT_TRUE(awaitModem(modem::kDeltaCts, modem::kCts, true)) << "no report of CTS rising";
  EXPECT_EQ(client.Ask({5, 9}), Bytes{9});
  EXPECT_TRUE(awaitModem(modem::kDeltaDsr, modem::kDsr, false)) << "no report of DSR falling";
  EXPECT_EQ(client.Ask({5, 7}), Bytes{9});

  // A break sent comes back through the plug as a break received.
  EXPECT_EQ(client.Ask({10, line::kBreak}), Bytes{line::kBreak});
  EXPECT_EQ(client.Ask({5, 5}), Bytes{5});
  EXPECT_EQ(client.Ask({5, 4}), Bytes{5});
  EXPECT_EQ(client.Ask({5, 6}), Bytes{6});
  const std::optional<Bytes> note = client.Await(106);
  ASSERT_TRUE(note.has_value()) << "no line-state notification of the break";
  EXPECT_TRUE((*note)[0] & line::kBreak);

  // A client that leaves with a break on leaves the line idle.
  EXPECT_EQ(client.Ask({5, 5}), Bytes{5});
  ASSERT_TRUE(e2e::Eventually([&] { return Model(1).Peek().lcr & machine::uart16550::Lcr::kBreak; }));
  client.Close();
  EXPECT_TRUE(e2e::Eventually([&] { return !(Model(1).Peek().lcr & machine::uart16550::Lcr::kBreak); }));
}

TEST_F(Rfc2217ServerTest, APurgeOvertakesDataThePortHoldsAndDropsIt) {
  TelnetClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  HoldThePort(client);
  client.SendData(e2e::Pattern(2000, 3));
  EXPECT_EQ(client.Ask({12, 2}), Bytes{2}) << "the purge waited behind the data it should drop";
  EXPECT_EQ(client.Ask({5, 1}), Bytes{1});
  EXPECT_EQ(Model(1).Counters().transmitted, 0u) << "data went out while the port was held";
  // The loopback plug gives back exactly what goes out after the purge.
  const Bytes after = {'E', 'N', 'D', 0xFF};
  client.SendData(after);
  EXPECT_EQ(client.AwaitData(after.size()), after);
}

TEST_F(Rfc2217ServerTest, CommandsAfterDataThePortHoldsAreAnswered) {
  TelnetClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  HoldThePort(client);
  const Bytes data = e2e::Pattern(1000, 4);
  client.SendData(data);
  EXPECT_EQ(client.Ask({1, 0, 0, 0, 0}), Baud(9600));
  EXPECT_EQ(client.Ask({5, 8}), Bytes{8});  // DSR back: the held data goes out, none lost
  EXPECT_TRUE(e2e::SameBytes(client.AwaitData(data.size()), data));
}

TEST_F(Rfc2217ServerTest, TheServerEndsWhileThePortHoldsAClientsData) {
  TelnetClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  HoldThePort(client);
  client.SendData(e2e::Pattern(20000, 6));  // more than the server buffers: the client is held back too
  ASSERT_TRUE(e2e::Eventually([&] { return server->Stats().clientConnected; }));
  server.reset();
  EXPECT_TRUE(client.AwaitClosed());
  HANDLE port = Open(1);
  EXPECT_TRUE(CloseHandle(port));
}

TEST_F(Rfc2217ServerTest, HardwareFlowControlHoldsTheLineAndLosesNothing) {
  TelnetClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  EXPECT_EQ(client.Ask({5, 3}), Bytes{3});
  const Bytes data = e2e::Pattern(65536 / e2e::kBulkDivisor, 7);
  client.SendData(data);
  const Bytes got = client.AwaitData(data.size(), 30000);
  EXPECT_TRUE(e2e::SameBytes(got, data));
  EXPECT_EQ(client.Ask({5, 4}), Bytes{6}) << "commands after the data are answered";
}

TEST_F(Rfc2217ServerTest, LineErrorsAreNotifiedUnderTheMask) {
  TelnetClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  EXPECT_EQ(client.Ask({10, line::kFraming | line::kOverrun}), Bytes{line::kFraming | line::kOverrun});
  namespace chip = machine::uart16550;
  Model(1).InjectReceived({0x41}, chip::Lsr::kParityError);  // outside the mask
  Model(1).InjectReceived({0x42}, chip::Lsr::kFramingError);
  std::optional<Bytes> note = client.Await(106);
  ASSERT_TRUE(note.has_value()) << "no notification of the framing error";
  EXPECT_EQ((*note)[0], line::kFraming);
  Model(1).InjectOverrun();
  note = client.Await(106);
  ASSERT_TRUE(note.has_value()) << "no notification of the overrun";
  EXPECT_EQ((*note)[0], line::kOverrun);
}

TEST_F(Rfc2217ServerTest, SuspendHoldsThePortsDataUntilResume) {
  TelnetClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  client.Command({8});
  EXPECT_EQ(client.Ask({2, 0}), Bytes{8});  // the suspend is in force once this is answered
  const Bytes data = {5, 6, 7};
  client.SendData(data);
  ASSERT_TRUE(e2e::Eventually([&] { return Model(1).Counters().received >= data.size(); }));
  EXPECT_TRUE(client.AwaitData(data.size(), 200).empty()) << "data went out while suspended";
  client.Command({9});
  EXPECT_TRUE(e2e::SameBytes(client.AwaitData(data.size()), data));
}

TEST_F(Rfc2217ServerTest, PurgeAndFlowControlAreAnswered) {
  TelnetClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  for (uint8_t flow : {2, 3, 1}) EXPECT_EQ(client.Ask({5, flow}), Bytes{flow});
  EXPECT_EQ(client.Ask({5, 0}), Bytes{1});
  for (uint8_t which : {1, 2, 3}) EXPECT_EQ(client.Ask({12, which}), Bytes{which});
  const Bytes data = {9, 8, 7};
  client.SendData(data);
  EXPECT_TRUE(e2e::SameBytes(client.AwaitData(data.size()), data)) << "data moves after the purges";
}

// Each device reports a break its own way (the plain one as an error and
// an event, the shared-interrupt one as the event alone): one notification
// each way.
class Rfc2217BreakTest : public Rfc2217ServerTest, public ::testing::WithParamInterface<e2e::Device> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartOn(GetParam())); }
};

TEST_P(Rfc2217BreakTest, EachBreakReceivedIsNotifiedOnceUnderTheMask) {
  TelnetClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  EXPECT_EQ(client.Ask({10, line::kBreak | line::kFraming}), Bytes{line::kBreak | line::kFraming});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("break " + std::to_string(round));
    EXPECT_EQ(client.Ask({5, 5}), Bytes{5});
    EXPECT_EQ(client.Ask({5, 6}), Bytes{6});
    std::optional<Bytes> note = client.Await(106);
    ASSERT_TRUE(note.has_value()) << "no notification of the break";
    EXPECT_EQ((*note)[0] & line::kBreak, line::kBreak);
    // The next notification is the framing error's, not the same break again.
    Model(1).InjectReceived({0x42}, machine::uart16550::Lsr::kFramingError);
    note = client.Await(106);
    ASSERT_TRUE(note.has_value()) << "no notification of the framing error";
    EXPECT_EQ((*note)[0], line::kFraming);
  }
  // Outside the mask: no notification, the next one is the framing error's.
  EXPECT_EQ(client.Ask({10, line::kFraming}), Bytes{line::kFraming});
  EXPECT_EQ(client.Ask({5, 5}), Bytes{5});
  EXPECT_EQ(client.Ask({5, 6}), Bytes{6});
  ASSERT_TRUE(e2e::Eventually([&] { return Model(1).Counters().breaksReceived >= 4; }));
  Model(1).InjectReceived({0x43}, machine::uart16550::Lsr::kFramingError);
  const std::optional<Bytes> note = client.Await(106);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ((*note)[0], line::kFraming);
}

INSTANTIATE_TEST_SUITE_P(Devices, Rfc2217BreakTest, ::testing::Values(e2e::Device::Plain, e2e::Device::SharedIsr),
                         [](const ::testing::TestParamInfo<e2e::Device>& info) {
                           return std::string(e2e::Name(info.param));
                         });

}  // namespace
}  // namespace gateway::testing
