// QEMU's 16550 with its line on a host pty or a TCP connection (a program
// at the far end and the driver exchange bytes, 0xFF among them), or closed
// by a loopback plug.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/qemu/qemu_fixture.h"

namespace qemutest {
namespace {

// Returns a descriptor the caller closes, or -1 when the far end cannot be opened. For a pty the
// address is a device path. For TCP only the port in it counts, as the connection always goes to
// 127.0.0.1.
int OpenFarEnd(const std::string& line, const std::string& address) {
  if (line == "pty") {
    const int fd = open(address.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    // Raw mode stops the terminal layer from echoing, translating carriage returns or acting on
    // control characters, any of which would alter a stream that holds arbitrary byte values.
    if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Gives back what came, short if 30 seconds pass or the far end closes or fails; the caller's
// comparison then reports the loss. The last read may also bring more than `length`, so surplus
// bytes show as well.
std::vector<BYTE> ReadFar(int fd, std::size_t length) {
  std::vector<BYTE> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < length && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms brings the loop back to its deadline on a silent line.
    if (poll(&p, 1, 100) <= 0) continue;
    BYTE buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

class HostLines : public QemuPortTest, public ::testing::WithParamInterface<std::tuple<Device, const char*>> {};

TEST_P(HostLines, FarProgramAndDriverExchangeBytes) {
  const std::string line = std::get<1>(GetParam());
  Rig rig;
  rig.device = std::get<0>(GetParam());
  rig.qemuLine = line;
  // An ASSERT inside Start leaves only Start, so this wrapper is what ends the test before
  // `system` is used.
  ASSERT_NO_FATAL_FAILURE(Start(rig));
  const std::string address = system->LineAddress("COM1");
  ASSERT_FALSE(address.empty());
  const int far = OpenFarEnd(line, address);
  ASSERT_GE(far, 0) << address;
  HANDLE qemu = Open(1);
  ASSERT_TRUE(SetLine(qemu, {115200}));
  ASSERT_TRUE(SetReadTimeouts(qemu, 0, 200));

  std::vector<BYTE> inbound = Pattern(300, 11);
  // 0xFF comes doubled, single and before other values: a layer that took it for an escape would
  // drop or merge bytes, and the length or content would differ.
  inbound.insert(inbound.end(), {0xFF, 0xFF, 0xF3, 0xFF, 0x00});
  // All 305 bytes (300 and 5) must go in one write; a partial one ends the test here.
  ASSERT_EQ(write(far, inbound.data(), inbound.size()), static_cast<ssize_t>(inbound.size()));
  EXPECT_TRUE(SameBytes(ReadUpTo(qemu, inbound.size()), inbound)) << "from the far end";

  std::vector<BYTE> outbound = Pattern(300, 12);
  outbound.insert(outbound.end(), {0xFF, 0xFB, 0x01, 0xFF});
  ASSERT_TRUE(WriteAll(qemu, outbound));
  EXPECT_TRUE(SameBytes(ReadFar(far, outbound.size()), outbound)) << "towards the far end";
  EXPECT_TRUE(CloseHandle(qemu));
  close(far);
}

class LoopbackPlug : public QemuPortTest, public ::testing::WithParamInterface<Device> {};

TEST_P(LoopbackPlug, WhatTheDriverSendsComesBack) {
  Rig rig;
  rig.device = GetParam();
  rig.qemuLine = "loopback";
  ASSERT_NO_FATAL_FAILURE(Start(rig));
  HANDLE qemu = Open(1);
  ASSERT_TRUE(SetLine(qemu, {115200}));
  ASSERT_TRUE(SetReadTimeouts(qemu, 0, 200));
  std::vector<BYTE> bytes = Pattern(200, 13);
  bytes.insert(bytes.end(), {0xFF, 0xF3, 0xFF, 0xFF});
  std::vector<BYTE> got;
  // Reads while the main thread writes, because the plug returns bytes to the same port during the
  // write. `got` may be looked at only after the join.
  std::thread reader([&] { got = ReadUpTo(qemu, bytes.size()); });
  EXPECT_TRUE(WriteAll(qemu, bytes));
  reader.join();
  EXPECT_TRUE(SameBytes(got, bytes));
  EXPECT_TRUE(CloseHandle(qemu));
}

TEST(QemuExample, PcWithQemuUartExchangesBytes) {
  std::string error;
  auto system = tools::HostSystem::FromRegistryFile(std::string(kExamplesDir) + "/pc-qemu-uart.reg", &error);
  ASSERT_NE(system, nullptr) << error;
  ASSERT_NE(system->Qemu("COM1"), nullptr);
  // Here COM2 has the interrupt handler, unlike the registry text of RegistryFor, which gives COM2
  // none.
  EXPECT_TRUE(system->UsesInterruptHandler("COM2"));
  HANDLE com1 = CreateFile(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE com2 = CreateFile(L"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(com1, INVALID_HANDLE_VALUE);
  ASSERT_NE(com2, INVALID_HANDLE_VALUE);
  for (HANDLE port : {com1, com2}) ASSERT_TRUE(SetReadTimeouts(port, 0, 200));
  // Different seeds for the two directions make a port that got its own bytes back fail the
  // comparison.
  const std::vector<BYTE> there = Pattern(64, 14);
  const std::vector<BYTE> back = Pattern(64, 15);
  ASSERT_TRUE(WriteAll(com2, there));
  EXPECT_TRUE(SameBytes(ReadUpTo(com1, there.size()), there));
  ASSERT_TRUE(WriteAll(com1, back));
  EXPECT_TRUE(SameBytes(ReadUpTo(com2, back.size()), back));
  EXPECT_TRUE(CloseHandle(com1));
  EXPECT_TRUE(CloseHandle(com2));
}

INSTANTIATE_TEST_SUITE_P(Qemu, LoopbackPlug, ::testing::Values(Device::Plain, Device::SharedIsr),
                         [](const auto& info) { return std::string(Name(info.param)); });

INSTANTIATE_TEST_SUITE_P(Qemu, HostLines,
                         ::testing::Combine(::testing::Values(Device::Plain, Device::SharedIsr),
                                            ::testing::Values("pty", "tcp")),
                         [](const auto& info) {
                           // Joins both parameters into names such as Plain_pty and SharedIsr_tcp,
                           // since each of the four combinations needs a name of its own.
                           return std::string(Name(std::get<0>(info.param))) + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace qemutest
