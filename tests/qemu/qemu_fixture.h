// COM1 is QEMU's 16550 driven by the driver class under test; COM2 is our
// own model with the plain driver; a null-modem cable joins them. Helpers
// use the application API alone.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devmgr/comm_api.h"
#include "machine/qemu/qemu_uart.h"
#include "tests/support/port_io.h"
#include "tools/host_system.h"

namespace qemutest {

constexpr DWORD kMaxDword = 0xFFFFFFFFu;
// The folder of the example registry files (set by the build).
inline const char kExamplesDir[] = QEMU_EXAMPLES_DIR;

enum class Device { Plain, SharedIsr };
const char* Name(Device device);
inline void PrintTo(Device device, std::ostream* os) { *os << Name(device); }

struct Rig {
  Device device = Device::Plain;
  bool modelPaced = true;  // our model's line runs at its real rate
  // COM1's line: "null-modem" to COM2, or "pty", "tcp", "loopback" (COM2
  // then has none).
  std::string qemuLine = "null-modem";
};

std::string RegistryFor(const Rig& rig);

// Whether our model beside QEMU's may run paced for this driver class.
// QEMU's transmitter has no character time: the variant's handler finds the
// TX FIFO empty again after every fill and refills it pass after pass within
// one service, each access a round trip to QEMU, so it holds interrupt time
// for many milliseconds while our paced model's receiver overruns. Towards
// QEMU's 16550 nothing overruns (QEMU takes bytes as its FIFO has room), so
// the variant's paced rows run that way only.
inline bool PacedBeside(Device device) { return device == Device::Plain; }

// The thread sanitizer slows every access down many times: payloads shrink.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kPayloadDivisor = 4;
#else
constexpr std::size_t kPayloadDivisor = 1;
#endif

class QemuPortTest : public ::testing::Test {
 protected:
  void TearDown() override { system.reset(); }
  // Builds the host; fails the test when it cannot.
  void Start(const Rig& rig);
  // Opens COM1: (QEMU's) or COM2: (ours) for reading and writing.
  HANDLE Open(int index);
  machine::qemu::QemuUart& Qemu();
  // A register of QEMU's UART read through the device, as the driver would.
  std::uint8_t QemuRegister(unsigned reg) { return Qemu().Read(reg); }

  std::unique_ptr<tools::HostSystem> system;
};

struct Line {
  DWORD baudRate = 9600;
  BYTE byteSize = 8;
  BYTE parity = NOPARITY;
  BYTE stopBits = ONESTOPBIT;
};
::testing::AssertionResult SetLine(HANDLE port, const Line& line);
// Reads return after `constant` ms at most, or as soon as bytes stop for `interval`.
::testing::AssertionResult SetReadTimeouts(HANDLE port, DWORD interval, DWORD constant);

std::vector<BYTE> Pattern(std::size_t length, unsigned seed, BYTE mask = 0xFF);
std::uint32_t Checksum(const std::vector<BYTE>& bytes);
using test_support::WriteAll;
// Reads until `length` bytes came or `boundMs` passed.
inline std::vector<BYTE> ReadUpTo(HANDLE port, std::size_t length, unsigned boundMs = 30000) {
  return test_support::ReadUpTo(port, length, boundMs);
}
// Checksums first, then where the bytes part.
::testing::AssertionResult SameBytes(const std::vector<BYTE>& got, const std::vector<BYTE>& want);
bool Eventually(const std::function<bool()>& predicate, unsigned boundMs = 30000);
// QEMU's 16550 on its own; null, with the reason added as a failure, when
// it cannot be started.
std::unique_ptr<machine::qemu::QemuUart> StartQemu(const machine::qemu::QemuUart::Options& options = {});

}  // namespace qemutest
