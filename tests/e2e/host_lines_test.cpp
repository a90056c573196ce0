// Lines that leave the emulated PC: a pseudo-terminal and a TCP connection
// carry the port's bytes both ways to a host program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// Runs a host port against an outside program's end of the line, and checks how bad or incomplete
// registry settings are handled. The connection tests build a system from registry text, ask it
// for COM1's line address, open that address with plain POSIX calls and pass the descriptor to a
// shared exchange. That exchange compares bytes in both directions, checks the modem inputs and
// closes the port, so it has to come last. The remaining tests look at the error text or the log
// instead of moving data.
std::string HostLineRegistry(const std::string& line) {
  return test_support::PlainPortText(1, "", "\"Line\"=\"" + line + "\"\n\"Paced\"=dword:0\n\"TcpPort\"=dword:0\n");
}

// Reads what arrives on the descriptor until `length` bytes or a quiet second.
std::vector<BYTE> ReadDescriptor(int fd, std::size_t length) {
  std::vector<BYTE> got;
  while (got.size() < length) {
    pollfd ready = {fd, POLLIN, 0};
    // Zero means the second passed with nothing to read and a negative value means failure; both
    // end the loop with a short result, which the caller's comparison then catches.
    if (poll(&ready, 1, 1000) <= 0) break;
    BYTE chunk[256];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    // A read may bring more than was asked for: with 300 wanted and 256 held, up to 256 more are
    // kept, so surplus bytes also fail the comparison.
    got.insert(got.end(), chunk, chunk + n);
  }
  return got;
}

class HostLines : public E2eTest {
 protected:
  void StartWith(const std::string& line) {
    std::string error;
    system = tools::HostSystem::FromRegistryText(HostLineRegistry(line), &error);
    // A fatal assertion returns from this helper alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_NE(system, nullptr) << error;
    port = Open(1);
    ASSERT_TRUE(SetLine(port, {}));
    ASSERT_TRUE(SetTimeouts(port, 100, 0, 1000, 0, 5000));
  }

  // The port's bytes reach the far end, and the far end's reach the port.
  void ExchangeWith(int fd) {
    const std::vector<BYTE> out = Pattern(300, 1);
    ASSERT_TRUE(WriteAll(port, out));
    EXPECT_TRUE(SameBytes(ReadDescriptor(fd, out.size()), out));
    const std::vector<BYTE> in = Pattern(300, 2);
    ASSERT_EQ(write(fd, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    EXPECT_TRUE(SameBytes(ReadUpTo(port, in.size(), 5000), in));
    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(port, &status));
    // Comparing with the whole mask requires all three inputs on at once; a nonzero test would
    // accept just one.
    EXPECT_EQ(status & (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON), MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
    EXPECT_TRUE(CloseHandle(port));
  }

  HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_F(HostLines, APseudoTerminalIsTheFarEnd) {
  ASSERT_NO_FATAL_FAILURE(StartWith("pty"));
  const std::string name = system->LineAddress("COM1");
  ASSERT_FALSE(name.empty());
  int fd = open(name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << name;
  termios raw = {};
  ASSERT_EQ(tcgetattr(fd, &raw), 0);
  // Without raw mode the terminal layer could echo bytes back, translate carriage returns and
  // newlines, or act on control characters within the pattern.
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &raw), 0);
  ExchangeWith(fd);
  close(fd);
}

TEST_F(HostLines, ATcpConnectionIsTheFarEnd) {
  ASSERT_NO_FATAL_FAILURE(StartWith("tcp"));
  const std::string address = system->LineAddress("COM1");
  const std::size_t colon = address.rfind(':');
  ASSERT_NE(colon, std::string::npos) << address;
  sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A connect can succeed before the listening program accepts, so the exchange must wait for the
  // carrier below.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0) << address;
  // The modem inputs come on once the connection is taken.
  ASSERT_TRUE(Eventually([&] {
    DWORD status = 0;
    return GetCommModemStatus(port, &status) && (status & MS_RLSD_ON) != 0;
  }));
  ExchangeWith(fd);
  close(fd);
}

TEST_F(HostLines, AnUnusableConfigurationIsRefusedWithItsReason) {
  // Extra values are appended to the text of the same key. Registry dwords are hexadecimal: 10000
  // is 65536, one above the highest TCP port.
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {HostLineRegistry("radio"), "unknown \"Line\""},
      {HostLineRegistry("null-modem") + "\"Peer\"=\"COM9\"\n", "null-modem"},
      {HostLineRegistry("none") + "\"Bus\"=\"pci\"\n", "\"Bus\""},
      {HostLineRegistry("tcp") + "\"TcpPort\"=dword:10000\n", "\"TcpPort\""},
      {HostLineRegistry("none") + "\"Paced\"=dword:3\n", "\"Paced\""},
      {HostLineRegistry("none") + "\"Paced\"=dword:2\n\"Uart\"=\"qemu\"\n", "virtual time"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(tools::HostSystem::FromRegistryText(c.text, &error), nullptr);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST_F(HostLines, APortWithoutAModelIsLeftInactive) {
  std::vector<std::string> log;
  std::string text = RegistryFor({{1, Device::Plain, Bus::Io, 1, Line::Loopback, Time::Unpaced, ""},
                                  {2, Device::Plain, Bus::Io, 1, Line::None, Time::Unpaced, "\"NoModel\"=dword:1\n"}});
  std::string error;
  system = tools::HostSystem::FromRegistryText(text, &error, [&](const std::string& line) { log.push_back(line); });
  ASSERT_NE(system, nullptr) << error;
  EXPECT_EQ(system->Model("COM2"), nullptr);
  EXPECT_EQ(system->Devices().PortNames(), std::vector<std::wstring>{L"COM1:"});
  EXPECT_EQ(CreateFile(L"COM2:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  bool logged = false;
  for (const std::string& line : log) logged |= line.find("COM2 not activated") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace e2e
