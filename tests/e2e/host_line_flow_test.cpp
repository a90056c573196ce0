// A host line is a line: what a far program sends as fast as it can reaches
// the port whole, held back by the port's RTS handshake and, beyond it, by
// the socket's or the pty's own back-pressure, and the port's answer goes
// back whole too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

std::string LineRegistry(const std::string& line, bool paced) {
  return test_support::PlainPortText(1, "\"RxBufferSize\"=dword:10000\n",
                                     "\"Line\"=\"" + line + "\"\n\"Paced\"=dword:" + (paced ? "1" : "0") + "\n");
}

// The stream's byte at `index`: a long period, so a dropped or repeated run
// shows.
BYTE StreamByte(std::size_t index) { return static_cast<BYTE>(index * 131 + index / 251 + index / 65521); }

// The far program's end of the line, connected and raw.
int ConnectFarEnd(const std::string& kind, const std::string& address) {
  if (kind == "pty") {
    const int fd = open(address.c_str(), O_RDWR | O_NOCTTY);
    termios raw = {};
    if (fd >= 0 && tcgetattr(fd, &raw) == 0) {
      cfmakeraw(&raw);
      tcsetattr(fd, TCSANOW, &raw);
    }
    return fd;
  }
  const std::size_t colon = address.rfind(':');
  sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct StreamCheck {
  std::size_t received = 0;
  std::size_t firstWrong = SIZE_MAX;
  std::uint64_t sum = 0;  // Fletcher-style, over what arrived
};

// Reads `length` bytes (or until a quiet `quietMs`) and checks them against
// the stream.
StreamCheck ReadStream(int fd, std::size_t length, int quietMs = 30000) {
  StreamCheck check;
  std::uint64_t a = 0;
  std::vector<BYTE> chunk(65536);
  while (check.received < length) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, quietMs) <= 0) break;
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i, ++check.received) {
      if (chunk[i] != StreamByte(check.received) && check.firstWrong == SIZE_MAX) check.firstWrong = check.received;
      a = (a + chunk[i]) % 65521;
      check.sum = (check.sum + a) % 65521;
    }
  }
  check.sum |= a << 32;
  return check;
}

std::uint64_t StreamSum(std::size_t length) {
  std::uint64_t a = 0, b = 0;
  for (std::size_t i = 0; i < length; ++i) {
    a = (a + StreamByte(i)) % 65521;
    b = (b + a) % 65521;
  }
  return b | a << 32;
}

void WriteStream(int fd, std::size_t length) {
  std::vector<BYTE> chunk(65536);
  std::size_t sent = 0;
  while (sent < length) {
    const std::size_t n = std::min(chunk.size(), length - sent);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = StreamByte(sent + i);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t w = write(fd, chunk.data() + done, n - done);
      if (w <= 0) return;
      done += static_cast<std::size_t>(w);
    }
    sent += n;
  }
}

// 2 MiB keeps the suite short; HOST_LINE_FLOW_BYTES=10485760 runs the 10 MB
// stream.
std::size_t FlowBytes() {
  const char* text = std::getenv("HOST_LINE_FLOW_BYTES");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : std::size_t{2} << 20;
}

class HostLineFlow : public E2eTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void StartLine(bool paced, DWORD baud) {
    std::string error;
    system = tools::HostSystem::FromRegistryText(LineRegistry(GetParam(), paced), &error);
    ASSERT_NE(system, nullptr) << error;
    port = Open(1);
    LineSettings settings;
    settings.baudRate = baud;
    settings.rtsCts = true;
    ASSERT_TRUE(SetLine(port, settings));
    ASSERT_TRUE(SetTimeouts(port, 50, 0, 500, 0, 30000));
    farEnd = ConnectFarEnd(GetParam(), system->LineAddress("COM1"));
    ASSERT_GE(farEnd, 0) << system->LineAddress("COM1");
    ASSERT_TRUE(Eventually([&] {
      DWORD status = 0;
      return GetCommModemStatus(port, &status) && (status & MS_CTS_ON) != 0;
    }));
  }

  // The application side answers every byte it reads, until `length`.
  std::thread Echo(std::size_t length) {
    return std::thread([this, length] {
      std::vector<BYTE> buffer(65536);
      std::size_t echoed = 0;
      int idle = 0;
      while (echoed < length && idle < 60) {
        DWORD n = 0;
        if (!ReadFile(port, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) break;
        idle = n == 0 ? idle + 1 : 0;
        DWORD written = 0;
        if (n > 0 && (!WriteFile(port, buffer.data(), n, &written, nullptr) || written != n)) break;
        echoed += n;
      }
    });
  }

  void TearDown() override {
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
    if (farEnd >= 0) close(farEnd);
    E2eTest::TearDown();
  }

  HANDLE port = INVALID_HANDLE_VALUE;
  int farEnd = -1;
};

TEST_P(HostLineFlow, AFastSenderGetsEveryByteEchoedBack) {
  ASSERT_NO_FATAL_FAILURE(StartLine(false, 115200));
  const std::size_t length = FlowBytes() / kBulkDivisor;
  std::thread echo = Echo(length);
  std::thread sender([&] { WriteStream(farEnd, length); });
  const StreamCheck check = ReadStream(farEnd, length);
  sender.join();
  echo.join();
  EXPECT_EQ(check.received, length);
  EXPECT_EQ(check.firstWrong, SIZE_MAX);
  EXPECT_EQ(check.sum, StreamSum(length));
  DWORD errors = 0;
  COMSTAT status = {};
  ASSERT_TRUE(ClearCommError(port, &errors, &status));
  EXPECT_EQ(errors, 0u);
}

// While the application does not read, the handshake holds the line and the
// socket or pty holds the sender: nothing is taken that the port cannot keep.
TEST_P(HostLineFlow, ANonReadingPortHoldsTheSenderBack) {
  ASSERT_NO_FATAL_FAILURE(StartLine(false, 115200));
  // The client's socket buffer small, so that the hold shows within a
  // length the thread-sanitizer build reads out in time.
  const int small = 32 << 10;
  setsockopt(farEnd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::size_t length = 1u << 20;
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> blocked{false};
  std::thread sender([&] {
    const int flags = fcntl(farEnd, F_GETFL);
    fcntl(farEnd, F_SETFL, flags | O_NONBLOCK);
    std::vector<BYTE> chunk(4096);
    while (sent < length) {
      const std::size_t n = std::min(chunk.size(), length - sent);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = StreamByte(sent + i);
      const ssize_t w = write(farEnd, chunk.data(), n);
      if (w > 0) {
        sent += static_cast<std::size_t>(w);
        continue;
      }
      if (errno != EAGAIN) return;
      blocked = true;
      pollfd ready = {farEnd, POLLOUT, 0};
      poll(&ready, 1, 100);
    }
  });
  ASSERT_TRUE(Eventually([&] { return blocked.load(); }, 30000)) << "sent " << sent.load();
  // The socket may fill before the line has carried anything to the port.
  DWORD errors = 0;
  COMSTAT status = {};
  ASSERT_TRUE(Eventually(
      [&] {
        DWORD seen = 0;
        if (!ClearCommError(port, &seen, &status)) return false;
        errors |= seen;
        return status.cbInQue > 0;
      },
      30000));
  EXPECT_EQ(errors, 0u);
  EXPECT_LT(sent.load(), length);
  // Now read it all: every byte arrives, in order.
  std::vector<BYTE> buffer(65536);
  std::size_t got = 0;
  std::size_t firstWrong = SIZE_MAX;
  int idle = 0;
  while (got < length && idle < 60) {
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(port, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr));
    idle = n == 0 ? idle + 1 : 0;
    for (DWORD i = 0; i < n; ++i, ++got) {
      if (buffer[i] != StreamByte(got) && firstWrong == SIZE_MAX) firstWrong = got;
    }
  }
  sender.join();
  EXPECT_EQ(got, length);
  EXPECT_EQ(firstWrong, SIZE_MAX);
  ASSERT_TRUE(ClearCommError(port, &errors, &status));
  EXPECT_EQ(errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lines, HostLineFlow, ::testing::Values("tcp", "pty"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace e2e
