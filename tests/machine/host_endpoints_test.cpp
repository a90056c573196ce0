/*
 * Runs the UART model against real far ends on the host: programs that open a pty by name, and
 * sockets over loopback TCP. The tests act on the UART through its registers, while an endpoint
 * carries the bytes to a peer process or to a socket the test holds. Bytes and line changes arrive
 * in their own time, so the tests poll with Eventually; DrainUntil and Send do so for whole
 * strings. Later tests cover redialling, a refused second device and endpoints or models that
 * cannot start, checking the error text and that a new one works afterwards.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/fibers.h"
#include "machine/uart16550/endpoints.h"
#include "tests/machine/peer_process.h"
#include "tests/support/host_shortage.h"
#include "tests/machine/uart_test_support.h"
#include "tests/support/loopback_listener.h"

namespace machine::uart16550::test {
namespace {

// Null, with the reason added as a failure, when no pty can be had.
std::unique_ptr<PtyEndpoint> OpenPty(Uart16550Model& uart) {
  std::string error;
  std::unique_ptr<PtyEndpoint> pty = PtyEndpoint::Open(uart, &error);
  // ADD_FAILURE lets the function go on and return its null pointer, where a fatal assertion would
  // need a void function. The calling test stops itself with ASSERT_NE.
  if (pty == nullptr) ADD_FAILURE() << error;
  return pty;
}

// Polls the receiver until at least n bytes have come or Eventually gives up. The result may be
// shorter than n, or longer when more bytes were waiting, so callers compare the whole string and
// notice both.
std::string DrainUntil(Regs& regs, std::size_t n) {
  std::string got;
  Eventually([&] {
    for (auto b : regs.Drain()) got.push_back(static_cast<char>(b));
    return got.size() >= n;
  });
  return got;
}

// Writes the text in loads of at most kFifoDepth, waiting for THR empty before each load, which
// with the FIFOs on means the whole transmit FIFO is free. With a depth of 16, 200 characters go
// as twelve loads of 16 and one of 8. It returns once the last load is written, not once it is
// sent.
void Send(Regs& regs, const std::string& text) {
  for (std::size_t i = 0; i < text.size(); i += kFifoDepth) {
    Eventually([&] { return (regs.Get(Reg::kLsr) & Lsr::kThrEmpty) != 0; });
    for (std::size_t k = i; k < std::min(text.size(), i + kFifoDepth); ++k) {
      regs.Set(Reg::kRbrThr, static_cast<std::uint8_t>(text[k]));
    }
  }
}

using Listener = test_support::LoopbackListener;

// Runs each test once per TimeMode, on a UART at divisor 1 with 8N1 framing. The UART is declared
// before regs because members are built in that order and regs is built on it.
class ModelHostEndpoint : public ::testing::TestWithParam<TimeMode> {
 protected:
  ModelHostEndpoint() : uart(ModelOptions(GetParam())), regs(uart) {
    regs.Program(1, k8N1);
    // Send counts on the FIFOs being on: without them the transmitter could not take a load of
    // kFifoDepth characters at once.
    regs.Set(Reg::kIirFcr, Fcr::kEnable);
    // The far end sends while it sees RTS and DTR.
    regs.Set(Reg::kMcr, Mcr::kDtr | Mcr::kRts);
  }
  Uart16550Model uart;
  Regs regs;
};

// A python peer that opens the pty by name, raw, and answers on its own.
constexpr const char* kPythonPtyPeer = R"(
import os, sys, tty, select
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
os.write(fd, b'PEER-HELLO')
got = b''
while len(got) < 8:
    r, _, _ = select.select([fd], [], [], 10)
    if not r:
        sys.exit(2)
    got += os.read(fd, 8 - len(got))
os.write(fd, got[::-1])
sys.stdout.write(got.decode())
sys.stdout.flush()
)";

TEST_P(ModelHostEndpoint, PtyCarriesBytesBothWaysWithAProgramOnItsName) {
  if (!HaveProgram("python3")) GTEST_SKIP() << "python3 not installed";
  const auto pty = OpenPty(uart);
  ASSERT_NE(pty, nullptr);
  ASSERT_FALSE(pty->Name().empty());
  PeerProcess peer({"python3", "-c", kPythonPtyPeer, pty->Name()});
  ASSERT_TRUE(peer.Started());
  // The peer writes its greeting unasked, so these 10 bytes also show that it has opened the pty
  // and set it raw before the model sends.
  EXPECT_EQ(DrainUntil(regs, 10), "PEER-HELLO");
  Send(regs, "MODEL-HI");
  // The peer returns the 8 bytes reversed, so an echo by the terminal layer could not pass for its
  // answer.
  EXPECT_EQ(DrainUntil(regs, 8), "IH-LEDOM");
  EXPECT_EQ(peer.Read(8), "MODEL-HI");
  // The script exits with 2 if 10 seconds pass without input, so 0 means that it got its 8 bytes.
  EXPECT_EQ(peer.Wait(), 0);
  // The peer has exited by now, yet CTS, DSR and DCD still read as on: on a pty they do not follow
  // the program at the far end, unlike on TCP.
  EXPECT_EQ(regs.Get(Reg::kMsr) & Msr::kInputs, Msr::kCts | Msr::kDsr | Msr::kDcd);
}

// The 10 second timeout bounds the read: pyserial then returns what it has, even if that is fewer
// than 12 bytes, so the script ends either way.
constexpr const char* kPyserialPeer = R"(
import sys, serial
port = serial.Serial(sys.argv[1], 115200, timeout=10)
port.write(b'pyserial says hi')
got = port.read(12)
port.write(got.upper())
sys.stdout.write(got.decode())
sys.stdout.flush()
)";

TEST_P(ModelHostEndpoint, PtyOpenedByPyserial) {
  const std::string python = PythonWithPyserial();
  if (python.empty()) GTEST_SKIP() << "no python3 with pyserial";
  const auto pty = OpenPty(uart);
  ASSERT_NE(pty, nullptr);
  PeerProcess peer({python, "-c", kPyserialPeer, pty->Name()});
  ASSERT_TRUE(peer.Started());
  EXPECT_EQ(DrainUntil(regs, 16), "pyserial says hi");
  // Thirteen characters go out but the peer reads 12, so the final "s" is missing both from its
  // upper-case answer and from what it prints.
  Send(regs, "model answers");
  EXPECT_EQ(DrainUntil(regs, 12), "MODEL ANSWER");
  EXPECT_EQ(peer.Read(12), "model answer");
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_P(ModelHostEndpoint, PtyThroughSocatMovesMoreThanTheFifoHolds) {
  if (!HaveProgram("socat")) GTEST_SKIP() << "socat not installed";
  const auto pty = OpenPty(uart);
  ASSERT_NE(pty, nullptr);
  // With raw and echo=0 the terminal layer neither alters the bytes nor sends them back to the
  // model as if the peer had written them.
  PeerProcess peer({"socat", "-b", "4096", "STDIO", "FILE:" + pty->Name() + ",raw,echo=0"});
  ASSERT_TRUE(peer.Started());
  std::string text;
  for (int i = 0; i < 200; ++i) text.push_back(static_cast<char>('a' + i % 26));
  // The far end may still be opening: wait for its first byte before more.
  ASSERT_TRUE(peer.Write("!"));
  EXPECT_EQ(DrainUntil(regs, 1), "!");
  Send(regs, text);
  EXPECT_EQ(peer.Read(text.size()), text);
  // One FIFO's worth is sent back and no more, so even in paced mode, where bytes come in whether
  // or not they are read, nothing can overrun.
  ASSERT_TRUE(peer.Write(text.substr(0, kFifoDepth)));
  EXPECT_EQ(DrainUntil(regs, kFifoDepth), text.substr(0, kFifoDepth));
}

TEST_P(ModelHostEndpoint, TcpListenAcceptsAPeerAndShowsCarrierWhileConnected) {
  if (!HaveProgram("socat")) GTEST_SKIP() << "socat not installed";
  std::string error;
  // Port 0 lets the kernel choose a free port, which Port() then reports, so tests running side by
  // side do not collide.
  auto tcp = TcpEndpoint::Listen(uart, "127.0.0.1", 0, &error);
  ASSERT_NE(tcp, nullptr) << error;
  ASSERT_NE(tcp->Port(), 0);
  EXPECT_FALSE(tcp->Connected());
  // This read also clears any modem delta bits set so far, so those checked after the connection
  // belong to it alone.
  EXPECT_EQ(regs.Get(Reg::kMsr) & Msr::kDcd, 0);
  {
    PeerProcess peer({"socat", "STDIO", "TCP:127.0.0.1:" + std::to_string(tcp->Port())});
    ASSERT_TRUE(peer.Started());
    // Waits on Connected() and not on the MSR, since polling the MSR would clear the delta bits
    // that the next check expects.
    ASSERT_TRUE(Eventually([&] { return tcp->Connected(); }));
    EXPECT_EQ(regs.Get(Reg::kMsr), Msr::kCts | Msr::kDsr | Msr::kDcd | Msr::kDeltaCts | Msr::kDeltaDsr |
                                       Msr::kDeltaDcd);
    ASSERT_TRUE(peer.Write("over tcp"));
    EXPECT_EQ(DrainUntil(regs, 8), "over tcp");
    Send(regs, "and back");
    EXPECT_EQ(peer.Read(8), "and back");
    peer.CloseInput();  // socat closes the connection
    EXPECT_EQ(peer.Wait(), 0);
  }
  // The connection's end reaches the endpoint some time after socat has exited, so it is polled
  // for before the modem inputs are checked.
  ASSERT_TRUE(Eventually([&] { return !tcp->Connected(); }));
  EXPECT_EQ(regs.Get(Reg::kMsr) & Msr::kInputs, 0);
  // While nobody is connected, what the UART sends goes nowhere.
  Send(regs, "lost");
  // The transmitter still runs empty without a peer, so a driver waiting for TxEmpty does not hang
  // on an unconnected line.
  EXPECT_TRUE(Eventually([&] { return (regs.Get(Reg::kLsr) & Lsr::kTxEmpty) != 0; }));

  // The next caller is accepted in turn.
  const int second = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(tcp->Port());
  ASSERT_EQ(connect(second, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_TRUE(Eventually([&] { return tcp->Connected(); }));
  ASSERT_EQ(write(second, "2nd", 3), 3);
  EXPECT_EQ(DrainUntil(regs, 3), "2nd");
  close(second);
}

TEST_P(ModelHostEndpoint, TcpConnectDialsAListeningPeer) {
  Listener listener;
  std::string error;
  // Connect can return before Accept is called on this same thread, because the kernel completes
  // the handshake for a listening socket and queues the connection.
  auto tcp = TcpEndpoint::Connect(uart, "127.0.0.1", listener.Port(), &error);
  ASSERT_NE(tcp, nullptr) << error;
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(tcp->Connected());
  ASSERT_EQ(write(peer, "dial", 4), 4);
  EXPECT_EQ(DrainUntil(regs, 4), "dial");
  Send(regs, "tone");
  char buffer[4];
  std::size_t got = 0;
  // TCP keeps no message boundaries, so the four bytes may come in several reads. A close or an
  // error ends the loop, and the comparison then shows what is missing.
  while (got < 4) {
    const ssize_t n = read(peer, buffer + got, 4 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(std::string(buffer, got), "tone");
  close(peer);
  EXPECT_TRUE(Eventually([&] { return !tcp->Connected(); }));
}

// Paced, the far end's bytes arrive one per character time whether or not
// the UART is read, so a burst overruns the FIFO as on a wire; unpaced, they
// arrive only as fast as the UART takes them.
TEST_P(ModelHostEndpoint, PtyBurstFromTheFarEndOverrunsOnlyWhenPaced) {
  if (!HaveProgram("socat")) GTEST_SKIP() << "socat not installed";
  const auto pty = OpenPty(uart);
  ASSERT_NE(pty, nullptr);
  PeerProcess peer({"socat", "STDIO", "FILE:" + pty->Name() + ",raw,echo=0"});
  ASSERT_TRUE(peer.Started());
  ASSERT_TRUE(peer.Write("!"));
  // Taking the "!" out first leaves the FIFO empty, which the overrun count below depends on. It
  // also shows that socat has the pty open.
  ASSERT_EQ(DrainUntil(regs, 1), "!");
  std::string burst;
  for (int i = 0; i < 40; ++i) burst.push_back(static_cast<char>('A' + i % 26));
  ASSERT_TRUE(peer.Write(burst));
  if (GetParam() == TimeMode::kPaced) {
    // The total is the "!" and the 40 of the burst, 41 in all. Nobody reads during the burst, so
    // 16 fill the FIFO and the other 24 overrun.
    ASSERT_TRUE(Eventually([&] { return uart.Counters().received + uart.Counters().overruns >= 41; }));
    EXPECT_EQ(uart.Counters().overruns, 24u);
    EXPECT_TRUE(regs.Get(Reg::kLsr) & Lsr::kOverrun);
    // An overrun loses the newcomers and keeps what the FIFO already holds, so the first 16
    // characters of the burst are the ones left.
    EXPECT_EQ(DrainUntil(regs, kFifoDepth), burst.substr(0, kFifoDepth));
  } else {
    // Seeing the FIFO full before any read shows that the rest is waiting outside the UART;
    // draining then brings all 40 in order.
    ASSERT_TRUE(Eventually([&] { return uart.Peek().rxLevel == kFifoDepth; }));
    EXPECT_EQ(DrainUntil(regs, burst.size()), burst);
    EXPECT_EQ(uart.Counters().overruns, 0u);
  }
}

// An unpaced UART with its FIFOs on, DTR and RTS raised.
class ModelHostEndpointFlow : public ::testing::Test {
 protected:
  ModelHostEndpointFlow() : uart(ModelOptions(TimeMode::kUnpaced)), regs(uart) {
    regs.Program(1, k8N1);
    regs.Set(Reg::kIirFcr, Fcr::kEnable);
    regs.Set(Reg::kMcr, Mcr::kDtr | Mcr::kRts);
  }
  Uart16550Model uart;
  Regs regs;
};

TEST_F(ModelHostEndpointFlow, UnpacedTcpHoldsBackAFastSenderInsteadOfLosingBytes) {
  Listener listener;
  std::string error;
  auto tcp = TcpEndpoint::Connect(uart, "127.0.0.1", listener.Port(), &error);
  ASSERT_NE(tcp, nullptr) << error;
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  // More than three times the link's inbound limit, so the link cannot simply store the text and
  // has to hold the sender back.
  std::string text(3 * HostLink::kInboundLimit + 123, '\0');
  // Since 13 is odd, i * 13 runs through all 256 byte values before repeating, and i / 256 shifts
  // each further block by one: byte 0 is 0 and byte 256 is 1. A lost or swapped block therefore
  // shows up, which a plain repeating pattern would hide.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 13 + i / 256);
  // The write blocks when the socket is full, so it needs a thread of its own while this one
  // drains the UART.
  std::thread writer([&] {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = write(peer, text.data() + sent, text.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::string got;
  Eventually([&] {
    for (auto b : regs.Drain()) got.push_back(static_cast<char>(b));
    return got.size() >= text.size();
  }, std::chrono::seconds(30));
  // The writer uses the peer socket, so it must have finished before the socket is closed.
  writer.join();
  close(peer);
  EXPECT_EQ(got.size(), text.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing the whole text twice.
  EXPECT_TRUE(got == text);
  EXPECT_EQ(uart.Counters().overruns, 0u);
}

// The far end sends only while it sees RTS: until then its bytes wait in
// the socket, and none is lost when RTS comes on.
TEST_F(ModelHostEndpointFlow, TheFarEndHoldsWhileRtsIsOff) {
  // Takes back the RTS that the fixture raised. It has to happen before the endpoint exists, or
  // the first bytes could get through.
  regs.Set(Reg::kMcr, Mcr::kDtr);
  Listener listener;
  std::string error;
  auto tcp = TcpEndpoint::Connect(uart, "127.0.0.1", listener.Port(), &error);
  ASSERT_NE(tcp, nullptr) << error;
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  const int small = 16 << 10;
  // A small send buffer fills sooner, and the non-blocking mode set next turns a full one into
  // EAGAIN instead of a stalled test.
  setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
  std::string sent;
  // Writes one chunk per poll until the socket takes no more. The pattern goes by position in the
  // whole stream, so after a partial write the next chunk starts at the first byte not taken: with
  // 1000 bytes sent, chunk[0] gets the value for position 1000.
  ASSERT_TRUE(Eventually([&] {
    char chunk[1024];
    for (std::size_t i = 0; i < sizeof chunk; ++i) chunk[i] = static_cast<char>((sent.size() + i) * 7 + 3);
    const ssize_t n = write(peer, chunk, sizeof chunk);
    if (n > 0) sent.append(chunk, static_cast<std::size_t>(n));
    return n < 0 && errno == EAGAIN;
  }, std::chrono::seconds(30)));
  // The sender is stuck on a full socket, and still not one byte has entered the UART.
  EXPECT_EQ(uart.Counters().received, 0u);
  regs.Set(Reg::kMcr, Mcr::kDtr | Mcr::kRts);
  EXPECT_TRUE(DrainUntil(regs, sent.size()) == sent);
  EXPECT_EQ(uart.Counters().overruns, 0u);
  close(peer);
}

// A far program that does not read holds what the UART sends in the link,
// and the far end's RTS (the UART's CTS) goes off until it reads again.
TEST_F(ModelHostEndpointFlow, ASlowFarReaderTurnsTheUartsCtsOff) {
  const auto pty = OpenPty(uart);
  ASSERT_NE(pty, nullptr);
  // CTS must be seen on first, or the loop below could take a line not yet up for one that was
  // turned off.
  ASSERT_TRUE(Eventually([&] { return (regs.Get(Reg::kMsr) & Msr::kCts) != 0; }));
  std::string sent;
  // Each poll sends up to 1024 loads and ends early in two cases: CTS off is the result wanted,
  // while a THR not yet empty returns false so that Eventually tries again. CTS is checked before
  // each load, as a driver with hardware flow control would do.
  ASSERT_TRUE(Eventually([&] {
    for (int round = 0; round < 1024; ++round) {
      if ((regs.Get(Reg::kMsr) & Msr::kCts) == 0) return true;
      if ((regs.Get(Reg::kLsr) & Lsr::kThrEmpty) == 0) return false;
      for (std::size_t k = 0; k < kFifoDepth; ++k) {
        const char c = static_cast<char>(sent.size() * 11 + sent.size() / 300);
        regs.Set(Reg::kRbrThr, static_cast<std::uint8_t>(c));
        sent.push_back(c);
      }
    }
    return false;
  }, std::chrono::seconds(30))) << sent.size() << " bytes sent";
  // CTS may not go off before the link's high mark. More can have been sent by then, since bytes
  // already passed on to the pty no longer wait in the link.
  EXPECT_GE(sent.size(), HostLink::kOutboundHigh);
  // Opened without changing any terminal settings, so the control characters in the pattern come
  // through unaltered only if the pty is raw already. O_NOCTTY keeps it from becoming the test's
  // controlling terminal.
  const int reader = open(pty->Name().c_str(), O_RDONLY | O_NOCTTY);
  ASSERT_GE(reader, 0);
  std::string got;
  while (got.size() < sent.size()) {
    // Ten seconds without data ends the loop, and the comparison below then reports how far it
    // got.
    pollfd ready = {reader, POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) break;
    char chunk[65536];
    const ssize_t n = read(reader, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
  EXPECT_TRUE(Eventually([&] { return (regs.Get(Reg::kMsr) & Msr::kCts) != 0; }));
  close(reader);
}

// A loopback port that is free and that nobody listens on.
std::uint16_t FreePort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is still 0, so the kernel picks one and getsockname writes it back into sa. The
  // socket never listens, so a connection to that port is refused.
  bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t length = sizeof sa;
  getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &length);
  close(probe);
  return ntohs(sa.sin_port);
}

// Lines a link logs, from its own thread.
class LogLines {
 public:
  // The function returned keeps a pointer to this object, so the LogLines must outlive the
  // endpoint that logs to it. The tests declare it before the endpoint, which is therefore
  // destroyed first.
  TcpEndpoint::Log Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.push_back(line);
    };
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  // Guards lines_, which the link's thread appends to while the test thread searches it.
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Reads until n bytes are in, and returns fewer after 10 seconds of silence, a close or an error.
// It asks for no more than is still missing, so bytes of a later exchange stay in the socket: for
// n = 300 it asks for at most 256, and once those are in, for at most 44.
std::string ReadSome(int fd, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) break;
    char chunk[256];
    const ssize_t k = read(fd, chunk, std::min(sizeof chunk, n - got.size()));
    if (k <= 0) break;
    got.append(chunk, static_cast<std::size_t>(k));
  }
  return got;
}

// Bytes both ways between the UART and a far device's socket.
void ExpectExchange(Regs& regs, int peer, const std::string& tag) {
  // A failed ASSERT here leaves only this helper; the calling test goes on with its next line.
  ASSERT_EQ(write(peer, tag.data(), tag.size()), static_cast<ssize_t>(tag.size()));
  EXPECT_EQ(DrainUntil(regs, tag.size()), tag);
  Send(regs, tag);
  EXPECT_EQ(ReadSome(peer, tag.size()), tag);
}

// A dialled line does not need its far device up at the start, and comes
// back to it when it restarts.
TEST_P(ModelHostEndpoint, TcpDialRetriesUntilTheFarDeviceIsUpAndAfterItLeaves) {
  const std::uint16_t port = FreePort();
  LogLines log;
  std::string error;
  // Nobody listens on the port yet, and still an endpoint is expected: an unreachable device is
  // told through the log, not through a null result and error.
  auto tcp = TcpEndpoint::Dial(uart, "127.0.0.1", port, "COM1", log.Sink(), &error);
  ASSERT_NE(tcp, nullptr) << error;
  const std::string far = "COM1: far device at 127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(Eventually([&] { return log.Has(far + " not reachable"); })) << log.All();
  EXPECT_TRUE(log.Has("retrying in 0.25 s")) << log.All();
  EXPECT_FALSE(tcp->Connected());
  for (const char* round : {"first", "again"}) {
    SCOPED_TRACE(round);
    // Each round opens a new listener on the same port, as a restarted device would, and Accept
    // waits for the endpoint's next attempt.
    auto device = std::make_unique<Listener>(port);
    const int peer = device->Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(Eventually([&] { return tcp->Connected(); }));
    ExpectExchange(regs, peer, std::string("up-") + round);
    // The far device goes away altogether: nothing listens until the next round.
    device.reset();
    close(peer);
    ASSERT_TRUE(Eventually([&] { return !tcp->Connected(); }));
    EXPECT_TRUE(Eventually([&] { return log.Has(far + " gone; dialling again"); })) << log.All();
  }
  EXPECT_TRUE(log.Has(far + " connected")) << log.All();
}

// A far device that takes each connection and drops it at once is dialled
// with the back-off growing, not again and again at once.
TEST_P(ModelHostEndpoint, TcpDialBacksOffFromADeviceThatDropsEachConnection) {
  const std::uint16_t port = FreePort();
  Listener device(port);
  LogLines log;
  std::string error;
  auto tcp = TcpEndpoint::Dial(uart, "127.0.0.1", port, "COM1", log.Sink(), &error);
  ASSERT_NE(tcp, nullptr) << error;
  const std::string far = "COM1: far device at 127.0.0.1:" + std::to_string(port);
  // The wait doubles from round to round although each connection was made, so merely connecting
  // does not set the back-off to its start. Each round's log line names its own wait and cannot be
  // taken for an earlier one.
  for (const char* wait : {"0.25 s", "0.5 s", "1 s"}) {
    const int peer = device.Accept();
    ASSERT_GE(peer, 0);
    close(peer);
    EXPECT_TRUE(Eventually([&] { return log.Has(far + " gone; dialling again in " + wait); })) << log.All();
  }
}

// A listening line carries one far device: a second is closed at once and
// logged, and the first goes on as before.
TEST_P(ModelHostEndpoint, TcpListenRefusesASecondDevice) {
  LogLines log;
  std::string error;
  auto tcp = TcpEndpoint::Listen(uart, "127.0.0.1", 0, "COM1", log.Sink(), &error);
  ASSERT_NE(tcp, nullptr) << error;
  auto dial = [&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(tcp->Port());
    // EXPECT and not ASSERT, because the lambda returns a value and a fatal assertion can only
    // leave a void function.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  const int first = dial();
  ASSERT_TRUE(Eventually([&] { return tcp->Connected(); }));
  ExpectExchange(regs, first, "one");
  // This connect succeeds too, since the kernel accepts on behalf of the listener. The refusal
  // shows only afterwards, when the endpoint closes the connection.
  const int second = dial();
  char byte;
  pollfd closed = {second, POLLIN, 0};
  ASSERT_EQ(poll(&closed, 1, 10000), 1);
  const ssize_t n = read(second, &byte, 1);
  // The close may arrive as an orderly end, read as 0, or as a reset; both count as refused.
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
  // The text stops at the colon because the second device's own port is chosen by the kernel and
  // not known here.
  EXPECT_TRUE(Eventually([&] { return log.Has("COM1: a second far device from 127.0.0.1:"); })) << log.All();
  close(second);
  EXPECT_TRUE(tcp->Connected());
  ExpectExchange(regs, first, "still");
  close(first);
}

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor that opendir
// itself holds. The number is thus too high by a fixed amount and serves only for comparing one
// count with another.
int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

using MakeEndpoint = std::function<std::unique_ptr<TcpEndpoint>(Uart16550Model&, std::string*)>;

// A working UART, to take an endpoint after those that failed.
class ModelHostEndpointErrors : public ModelHostEndpointFlow {};

// Each failure names what failed, leaves no descriptor behind and leaves the
// UART free for the next endpoint.
TEST_F(ModelHostEndpointErrors, AnEndpointThatCannotBeHadSaysWhyAndLeavesTheUartAsItWas) {
  const std::string closed = std::to_string(FreePort());
  Listener inUse;
  const std::string taken = std::to_string(inUse.Port());
  // Each string in told must occur somewhere in the error. The system's own wording comes from
  // strerror, so the test does not depend on how the C library phrases it.
  const struct {
    const char* what;
    MakeEndpoint make;
    std::vector<std::string> told;
  } kCases[] = {
      {"connect to a closed port",
       [&](Uart16550Model& u, std::string* e) {
         return TcpEndpoint::Connect(u, "127.0.0.1", static_cast<std::uint16_t>(std::stoi(closed)), e);
       },
       {"cannot connect to 127.0.0.1:" + closed + ": connect: ", std::strerror(ECONNREFUSED)}},
      {"listen on a port in use",
       [&](Uart16550Model& u, std::string* e) { return TcpEndpoint::Listen(u, "127.0.0.1", inUse.Port(), e); },
       {"cannot listen on 127.0.0.1:" + taken + ": bind: ", std::strerror(EADDRINUSE)}},
      {"listen on a bad address",
       [](Uart16550Model& u, std::string* e) { return TcpEndpoint::Listen(u, "not an address", 0, "COM1", nullptr, e); },
       {"cannot listen on not an address:0: \"not an address\" is not an IPv4 address"}},
      {"connect to a bad address",
       [](Uart16550Model& u, std::string* e) { return TcpEndpoint::Connect(u, "127.0.0.256", 7, e); },
       {"cannot connect to 127.0.0.256:7: \"127.0.0.256\" is not an IPv4 address"}},
      {"dial a bad address",
       [](Uart16550Model& u, std::string* e) { return TcpEndpoint::Dial(u, "localhost", 1, "COM1", nullptr, e); },
       {"cannot dial localhost:1: \"localhost\" is not an IPv4 address"}},
  };
  // Counted after the listener is open, so its descriptor is part of the baseline.
  const int before = OpenDescriptors();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string error;
    // All cases use the same UART, so an endpoint that failed but stayed attached would get in the
    // way of those after it.
    EXPECT_EQ(c.make(uart, &error), nullptr);
    for (const std::string& part : c.told) EXPECT_NE(error.find(part), std::string::npos) << error;
    EXPECT_EQ(OpenDescriptors(), before);
  }
  Listener far;
  std::string error;
  auto tcp = TcpEndpoint::Connect(uart, "127.0.0.1", far.Port(), &error);
  ASSERT_NE(tcp, nullptr) << error;
  const int peer = far.Accept();
  ASSERT_GE(peer, 0);
  ExpectExchange(regs, peer, "after");
  close(peer);
}

using test_support::HostShortOf;

// A host out of descriptors or threads: the endpoint says what it could not
// get, closes what it got, and the UART takes the next endpoint as before.
TEST_F(ModelHostEndpointErrors, NoDescriptorOrThreadLeftIsToldAndWhatWasOpenedIsClosed) {
  Listener far;
  const std::string where = "127.0.0.1:" + std::to_string(far.Port());
  const std::string noneLeft = std::strerror(EMFILE);
  // EAGAIN is what the system reports when a thread cannot be created, as EMFILE is for a process
  // at its descriptor limit.
  const std::string noThread = "cannot start the host line's thread: " + std::string(std::strerror(EAGAIN));
  // The spare count decides how far an endpoint gets before the shortage stops it: with 0
  // descriptors the first one it asks for fails, with 1 the socket is had and the link's eventfd
  // fails. The last field marks the cases where the TCP connection was already made by then.
  const struct {
    const char* what;
    HostShortOf::Kind shortOf;
    int spare;
    MakeEndpoint make;
    std::string told;
    bool farSawAConnection;
  } kCases[] = {
      {"listen, no socket", HostShortOf::kDescriptors, 0,
       [](Uart16550Model& u, std::string* e) { return TcpEndpoint::Listen(u, "127.0.0.1", 0, e); },
       "cannot listen on 127.0.0.1:0: socket: " + noneLeft, false},
      {"dial, no descriptor for its link", HostShortOf::kDescriptors, 0,
       [&](Uart16550Model& u, std::string* e) { return TcpEndpoint::Dial(u, "127.0.0.1", far.Port(), "COM1", nullptr, e); },
       "cannot dial " + where + ": no eventfd for the host line: " + noneLeft, false},
      // The socket is had and connected; the link's own descriptor is not.
      {"connect, no descriptor for its link", HostShortOf::kDescriptors, 1,
       [&](Uart16550Model& u, std::string* e) { return TcpEndpoint::Connect(u, "127.0.0.1", far.Port(), e); },
       "cannot connect to " + where + ": no eventfd for the host line: " + noneLeft, true},
      {"listen, no thread for its link", HostShortOf::kThreads, 0,
       [](Uart16550Model& u, std::string* e) { return TcpEndpoint::Listen(u, "127.0.0.1", 0, e); },
       "cannot listen on 127.0.0.1:0: " + noThread, false},
      {"dial, no thread for its link", HostShortOf::kThreads, 0,
       [&](Uart16550Model& u, std::string* e) { return TcpEndpoint::Dial(u, "127.0.0.1", far.Port(), "COM1", nullptr, e); },
       "cannot dial " + where + ": " + noThread, false},
      {"connect, no thread for its link", HostShortOf::kThreads, 0,
       [&](Uart16550Model& u, std::string* e) { return TcpEndpoint::Connect(u, "127.0.0.1", far.Port(), e); },
       "cannot connect to " + where + ": " + noThread, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (!HostShortOf::CanBeShortOf(c.shortOf)) continue;
    const int before = OpenDescriptors();
    std::string error;
    {
      // The shortage must end with this block, since counting the open descriptors below needs a
      // descriptor itself.
      HostShortOf shortage(c.shortOf, c.spare);
      EXPECT_EQ(c.make(uart, &error), nullptr);
    }
    EXPECT_EQ(error, c.told);
    EXPECT_EQ(OpenDescriptors(), before);
    if (c.farSawAConnection) {
      // Takes the dropped connection out of the listener's queue. Left there, it would be handed
      // to the next Accept in place of the connection that one is meant for.
      const int peer = far.Accept();
      ASSERT_GE(peer, 0);
      char byte;
      EXPECT_EQ(read(peer, &byte, 1), 0);  // closed by the endpoint
      close(peer);
    }
  }
  std::string error;
  auto tcp = TcpEndpoint::Connect(uart, "127.0.0.1", far.Port(), &error);
  ASSERT_NE(tcp, nullptr) << error;
  const int peer = far.Accept();
  ASSERT_GE(peer, 0);
  ExpectExchange(regs, peer, "after");
  close(peer);
}

// A model whose timer the host would not give says so and stands as an
// empty window; a model whose timer is a fiber needs neither a descriptor
// nor a thread of its own.
TEST(ModelStartErrors, AModelWithoutItsTimerSaysSoAndDoesNotRun) {
  // The machine's own thread, for a fiber mode's timer, is up before the shortage.
  Uart16550Model first(ModelOptions(TimeMode::kPaced));
  ASSERT_TRUE(first.Ready()) << first.StartError();
  const struct {
    HostShortOf::Kind shortOf;
    std::string told;
  } kCases[] = {
      {HostShortOf::kDescriptors, "cannot make the model's timer (timerfd): " + std::string(std::strerror(EMFILE))},
      {HostShortOf::kThreads, "cannot start the machine timer thread: " + std::string(std::strerror(EAGAIN))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.told);
    if (!HostShortOf::CanBeShortOf(c.shortOf)) continue;
    std::unique_ptr<Uart16550Model> uart;
    {
      // Covers only the model's construction, where the timer is asked for; the checks afterwards
      // run with the host back to normal.
      HostShortOf shortage(c.shortOf);
      uart = std::make_unique<Uart16550Model>(ModelOptions(TimeMode::kPaced));
    }
    Regs regs(*uart);
    if (FibersOn()) {
      EXPECT_TRUE(uart->Ready()) << uart->StartError();
      continue;
    }
    EXPECT_FALSE(uart->Ready());
    EXPECT_EQ(uart->StartError(), c.told);
    // A working scratch register gives back what was written, so reading 0xFF after writing 0x5A
    // shows that no register stands behind the window.
    regs.Set(Reg::kScr, 0x5A);
    EXPECT_EQ(regs.Get(Reg::kScr), 0xFF);
    EXPECT_EQ(regs.Get(Reg::kLsr), 0xFF);
  }
  // Once the shortage is over a new model starts normally, so the failed ones left nothing behind
  // that prevents it.
  Uart16550Model next(ModelOptions(TimeMode::kPaced));
  EXPECT_TRUE(next.Ready()) << next.StartError();
}

// The name function ends each test's name in Paced or Unpaced instead of a bare index, so a
// failure tells its mode.
INSTANTIATE_TEST_SUITE_P(ModelModes, ModelHostEndpoint, ::testing::Values(TimeMode::kUnpaced, TimeMode::kPaced),
                         [](const auto& info) { return info.param == TimeMode::kPaced ? "Paced" : "Unpaced"; });

}  // namespace
}  // namespace machine::uart16550::test
