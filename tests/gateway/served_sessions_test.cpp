// What every session of a served port has in common, RFC 2217 or raw TCP:
// the start settings, a fresh port, the hang-up at the end, errors and the
// log. COM1 with a loopback plug, unpaced, on a free port of 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/com_port.h"
#include "gateway/rfc2217_server.h"
#include "tests/e2e/e2e_support.h"
#include "tests/gateway/chip_format.h"
#include "tests/gateway/telnet_client.h"

namespace gateway::testing {
namespace {

using Bytes = std::vector<uint8_t>;
namespace chip = machine::uart16550;

// A client with no Telnet at all, as socat or nc.
class RawClient {
 public:
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  bool Connect(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool Send(const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // The kernel may take only part of the data, so the loop goes on from what was sent.
      // MSG_NOSIGNAL turns a connection the server has closed into an error return; otherwise
      // SIGPIPE would end the test process.
      const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Up to `size` bytes, until the bound or the server closes.
  Bytes Receive(std::size_t size, unsigned boundMs = 20000) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
      // Waiting in slices of 50 ms lets the loop look at its deadline again even when nothing
      // arrives. The end of the stream or a receive error sets closed, which AwaitClosed relies
      // on.
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }
  // True once the server has closed (what it sent before is dropped).
  bool AwaitClosed(unsigned boundMs = 20000) {
    // Receive is what notices the close, so this calls it repeatedly in short turns. Asking for 1
    // MiB keeps it reading through queued data until the end of the stream appears.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!closed && std::chrono::steady_clock::now() < deadline) Receive(1 << 20, 50);
    return closed;
  }
  void Close() {
    if (fd >= 0) close(fd);
    // The destructor closes whatever is still open. Without the reset it would close the same
    // number again, which might by then belong to another socket.
    fd = -1;
  }

 private:
  int fd = -1;
  bool closed = false;
};

Bytes EveryByteValue(int rounds) {
  Bytes data;
  for (int round = 0; round < rounds; ++round) {
    // The XOR gives each round all 256 values in a different order, for rounds below 256: round 1
    // starts 1, 0, 3, 2. A lost or repeated block of 256 bytes therefore shows up in a comparison.
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<uint8_t>(i ^ round));
  }
  return data;
}

// SetUp starts the machine but no server. Each test calls Serve with its own options and then
// connects clients to the port the server reports.
class ServedSessionTest : public e2e::E2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        Start({{1, e2e::Device::Plain, e2e::Bus::Io, 1, e2e::Line::Loopback, e2e::Time::Unpaced, ""}}));
  }

  void TearDown() override {
    // The server goes first, while the machine it uses is still there. Its log callback also uses
    // logLock and logged, which are declared after server and so would be destroyed before it if
    // this were left to the destructor.
    server.reset();
    E2eTest::TearDown();
  }

  void Serve(ServerOptions options) {
    // Replaces any log the test put in its options. The lock is needed because the server logs
    // from its own threads while the test reads the list.
    options.log = [this](LogLevel level, const std::string& line) {
      std::lock_guard<std::mutex> hold(logLock);
      logged.push_back({level, line});
    };
    std::string error;
    // Port 0 lets the system choose a free one, so tests running side by side do not collide.
    // Clients must take the number from server->Port().
    server = Rfc2217Server::Start("COM1", "127.0.0.1", 0, &error, std::move(options));
    ASSERT_NE(server, nullptr) << error;
  }

  void Connect(TelnetClient& client) {
    ASSERT_TRUE(client.Connect(server->Port()));
    // The first modem report goes out when the com-port option is agreed, so receiving it shows
    // that the negotiation got through before a test sends commands.
    ASSERT_TRUE(client.Await(107).has_value()) << "no modem report";
    ASSERT_TRUE(e2e::Eventually([&] { return client.Agreed(); }));
  }

  // The first line logged that holds every one of `parts`.
  std::optional<std::pair<LogLevel, std::string>> Logged(const std::vector<std::string>& parts) {
    // The parts may stand in any order within the line. The entry is returned as a copy, so it
    // stays valid after the lock is released and more lines are added.
    std::lock_guard<std::mutex> hold(logLock);
    for (const auto& entry : logged) {
      bool all = true;
      for (const std::string& part : parts) all = all && entry.second.find(part) != std::string::npos;
      if (all) return entry;
    }
    return std::nullopt;
  }
  bool AwaitLogged(const std::vector<std::string>& parts) {
    return e2e::Eventually([&] { return Logged(parts).has_value(); }, 20000);
  }

  bool LinesUp() {
    const uint8_t mcr = Model(1).Peek().mcr;
    return (mcr & chip::Mcr::kDtr) && (mcr & chip::Mcr::kRts);
  }
  // Not the opposite of LinesUp: with just one of the two lines raised, both functions return
  // false. Waiting for LinesDown thus means waiting for both lines to drop.
  bool LinesDown() {
    const uint8_t mcr = Model(1).Peek().mcr;
    return !(mcr & chip::Mcr::kDtr) && !(mcr & chip::Mcr::kRts);
  }

  std::unique_ptr<Rfc2217Server> server;
  std::mutex logLock;
  std::vector<std::pair<LogLevel, std::string>> logged;  // guarded by logLock
};

StartSettings Settings(const std::string& text) {
  StartSettings settings;
  std::string error;
  // An ASSERT cannot be used in a function that returns a value, so a bad text is recorded as a
  // failure and the test carries on.
  EXPECT_TRUE(ParseStartSettings(text, &settings, &error)) << error;
  return settings;
}

TEST_F(ServedSessionTest, RawTcpMovesEveryByteValueBothWaysUntouchedAtTheStartSettings) {
  ServerOptions options;
  options.raw = true;
  options.settings = Settings("57600,8N1,rtscts");  // flow control: a loaded host loses nothing
  ASSERT_NO_FATAL_FAILURE(Serve(options));
  RawClient client;
  ASSERT_TRUE(client.Connect(server->Port()));
  // No Telnet: the first bytes from the server are the port's, and 0xFF is
  // one byte each way.
  const Bytes data = EveryByteValue(16);
  ASSERT_TRUE(client.Send(data));
  EXPECT_TRUE(e2e::SameBytes(client.Receive(data.size()), data));
  const auto format = ChipFormat(Model(1));
  EXPECT_NEAR(format.BaudRate(), 57600.0, 57600.0 * 0.01);
  EXPECT_EQ(format.DataBits(), 8u);
  EXPECT_FALSE(format.HasParity());
  // Counted in half bits, so 2 is one stop bit, 3 is one and a half and 4 is two.
  EXPECT_EQ(format.StopHalfBits(), 2u);
  EXPECT_TRUE(LinesUp()) << "a session raises DTR and RTS";
  EXPECT_TRUE(e2e::Eventually([&] { return server->Stats().bytesFromPort == data.size(); }));
  EXPECT_TRUE(server->Stats().client.rfind("127.0.0.1:", 0) == 0) << server->Stats().client;
}

TEST_F(ServedSessionTest, AnRfc2217ClientStartsWithTheStartSettingsAndMayChangeThem) {
  ServerOptions options;
  options.settings = Settings("19200,7E2");
  ASSERT_NO_FATAL_FAILURE(Serve(options));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("session " + std::to_string(round));
    TelnetClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client));
    // The start settings 19200,7E2 come back in the protocol's codes: 0x4B00 is 19200 and parity 3
    // is even. The client then changes to 0x9600, which is 38400, and 8 data bits; the second
    // round must find the start values again.
    EXPECT_EQ(client.Ask({1, 0, 0, 0, 0}), (Bytes{0, 0, 0x4B, 0x00}));
    EXPECT_EQ(client.Ask({2, 0}), Bytes{7});
    EXPECT_EQ(client.Ask({3, 0}), Bytes{3});
    EXPECT_EQ(client.Ask({4, 0}), Bytes{2});
    // The client's own change holds for its session only.
    EXPECT_EQ(client.Ask({1, 0, 0, 0x96, 0x00}), (Bytes{0, 0, 0x96, 0x00}));
    EXPECT_EQ(client.Ask({2, 8}), Bytes{8});
    client.Close();
    // The server handles the close in its own time. Connecting earlier could get the next client
    // refused because the port is still taken.
    ASSERT_TRUE(e2e::Eventually([&] { return !server->Stats().clientConnected; }));
  }
}

TEST_F(ServedSessionTest, TheStopSizeAnswerIsWhatTheChipPutsOut) {
  ASSERT_NO_FATAL_FAILURE(Serve({}));
  TelnetClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(client));
  EXPECT_EQ(client.Ask({2, 8}), Bytes{8});
  EXPECT_EQ(client.Ask({4, 3}), Bytes{2}) << "1.5 stop bits of 8 data bits go out as 2";
  EXPECT_EQ(ChipFormat(Model(1)).StopHalfBits(), 4u);
  EXPECT_EQ(client.Ask({2, 5}), Bytes{5});
  // The chip has a single stop-length bit: set, it gives 1.5 stop bits with 5 data bits and 2 with
  // 6 to 8. The same register setting is therefore answered as 3 here and as 2 above.
  EXPECT_EQ(client.Ask({4, 2}), Bytes{3}) << "2 stop bits of 5 data bits go out as 1.5";
  EXPECT_EQ(ChipFormat(Model(1)).StopHalfBits(), 3u);
  EXPECT_EQ(client.Ask({4, 0}), Bytes{3});
}

TEST_F(ServedSessionTest, ALeavingClientHangsTheLineUpAndTheNextStartsWithNothingStale) {
  ASSERT_NO_FATAL_FAILURE(Serve({}));
  {
    TelnetClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client));
    EXPECT_TRUE(e2e::Eventually([&] { return LinesUp(); }));
    client.Close();
  }
  EXPECT_TRUE(e2e::Eventually([&] { return LinesDown(); })) << "DTR and RTS stay up after the client left";
  // What reaches the port while nobody holds it is not the next client's.
  Model(1).InjectReceived({'o', 'l', 'd'});
  ASSERT_TRUE(e2e::Eventually([&] { return !server->Stats().clientConnected; }));
  TelnetClient next;
  ASSERT_NO_FATAL_FAILURE(Connect(next));
  EXPECT_TRUE(e2e::Eventually([&] { return LinesUp(); })) << "the next session raises them again";
  const Bytes marker = {'n', 'e', 'w'};
  next.SendData(marker);
  // The loopback plug returns "new" to the client. If the injected "old" had been kept, it would
  // come first and the comparison would fail.
  EXPECT_EQ(next.AwaitData(marker.size()), marker) << "stale bytes reached the next client";
}

TEST_F(ServedSessionTest, ARingOverflowReachesTheClientAsAnOverrunAndTheLog) {
  ASSERT_NO_FATAL_FAILURE(Serve({}));
  TelnetClient client;
  ASSERT_TRUE(client.Connect(server->Port(), true, 4096));
  ASSERT_TRUE(client.Await(107).has_value());
  // Line-state notifications are off until the client sets a mask, so without this the overrun
  // would never be reported to it.
  EXPECT_EQ(client.Ask({10, 0xFF}), Bytes{0xFF});
  client.PauseReading(true);
  // No flow control, the plug brings back at once what goes out, and a
  // client that takes nothing: the gateway stops reading, the ring fills
  // and the driver drops what the chip brings.
  const Bytes data = e2e::Pattern(512 * 1024 / e2e::kBulkDivisor, 9);
  // Sending needs its own thread, as it may block while this one watches the chip's counter and
  // later lets the client read again.
  std::thread sender([&] { client.SendData(data); });
  const bool allOut = e2e::Eventually([&] { return Model(1).Counters().transmitted >= data.size(); }, 60000);
  client.PauseReading(false);
  // Joined before the assertion on purpose: a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the whole process.
  sender.join();
  ASSERT_TRUE(allOut);
  bool overrun = false;
  for (;;) {
    const std::optional<Bytes> note = client.Await(106, 20000);
    if (!note.has_value()) break;
    // Other line-state notifications may come first, so the loop skips those without the overrun
    // bit. It gives up once 20 seconds pass without a notification.
    if ((*note)[0] & line::kOverrun) {
      overrun = true;
      break;
    }
  }
  EXPECT_TRUE(overrun) << "no line-state notification of the lost data";
  EXPECT_GT(server->Stats().errors.ringOverflows, 0u);
  EXPECT_TRUE(AwaitLogged({"COM1: ", "data lost", "receive ring overflowed"}));
}

TEST_F(ServedSessionTest, AnIdleClientIsClosedAfterTheTimeout) {
  ServerOptions options;
  options.raw = true;
  options.idleTimeout = std::chrono::milliseconds(300);
  ASSERT_NO_FATAL_FAILURE(Serve(options));
  RawClient client;
  ASSERT_TRUE(client.Connect(server->Port()));
  EXPECT_TRUE(client.AwaitClosed()) << "the idle client was never closed";
  EXPECT_TRUE(AwaitLogged({"COM1: client 127.0.0.1:", "idle timeout"}));
  EXPECT_TRUE(e2e::Eventually([&] { return !server->Stats().clientConnected; }));
  // The port is served again.
  RawClient next;
  ASSERT_TRUE(next.Connect(server->Port()));
  ASSERT_TRUE(next.Send({'x'}));
  EXPECT_EQ(next.Receive(1), Bytes{'x'});
}

TEST_F(ServedSessionTest, ConnectsRefusalsRefusedSettingsAndDisconnectsAreLoggedWithThePortAndTheClient) {
  ASSERT_NO_FATAL_FAILURE(Serve({}));
  TelnetClient first;
  ASSERT_NO_FATAL_FAILURE(Connect(first));
  EXPECT_TRUE(AwaitLogged({"COM1: client 127.0.0.1:", "connected (RFC 2217)"}));
  // A rate the chip cannot make.
  EXPECT_EQ(first.Ask({1, 0, 0x0F, 0x42, 0x40}), (Bytes{0, 0, 0x25, 0x80}));
  EXPECT_TRUE(AwaitLogged({"COM1: client 127.0.0.1:", "1000000 baud", "refused", "9600 stays"}));
  EXPECT_EQ(Logged({"1000000 baud"})->first, LogLevel::Warning);

  RawClient second;
  ASSERT_TRUE(second.Connect(server->Port()));
  // The first client is still connected, so this one is turned away. Asking for far more than the
  // message holds makes Receive read until the server closes the connection, which gives the whole
  // text.
  const Bytes refusal = second.Receive(1 << 16, 20000);
  EXPECT_NE(std::string(refusal.begin(), refusal.end()).find("COM1 is already served to another client"),
            std::string::npos);
  EXPECT_TRUE(AwaitLogged({"COM1: refused RFC 2217 client 127.0.0.1:", "already served"}));
  EXPECT_EQ(server->Stats().clientsRefused, 1u);

  first.Close();
  EXPECT_TRUE(AwaitLogged({"COM1: client 127.0.0.1:", "left", "DTR and RTS dropped"}));
  EXPECT_EQ(Logged({"connected (RFC 2217)"})->first, LogLevel::Info);
}

TEST(StartSettingsText, ParsesWhatTheOptionsAndTheFileSay) {
  struct Case {
    const char* text;
    bool ok;
    const char* canonical;
  };
  // A missing framing becomes 8N1 and a missing flow control none. Letter case does not matter on
  // input, and the canonical text has the parity in upper case and the flow control in lower case.
  // Refused rows leave the canonical text empty, as it is not looked at.
  const Case cases[] = {
      {"115200", true, "115200,8N1,none"},
      {"9600,7E1", true, "9600,7E1,none"},
      {"115200,8N1,rtscts", true, "115200,8N1,rtscts"},
      {"300,5O1.5,xonxoff", true, "300,5O1.5,xonxoff"},
      {"19200,8m2,RTSCTS", true, "19200,8M2,rtscts"},
      {"", false, ""},
      {"fast", false, ""},
      {"0", false, ""},
      {"115200,9N1", false, ""},
      {"115200,8X1", false, ""},
      {"115200,8N3", false, ""},
      {"115200,8N1,dtrdsr", false, ""},
      {"115200,8N1,none,extra", false, ""},
      {"-9600", false, ""},
      {"99999999", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StartSettings settings;
    std::string error;
    EXPECT_EQ(ParseStartSettings(c.text, &settings, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(StartSettingsText(settings), c.canonical);
    } else {
      // Whatever is wrong with the text, the error has to show the expected form, so the user can
      // correct it from the message alone.
      EXPECT_NE(error.find("BAUD[,FRAMING[,FLOW]]"), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace gateway::testing
