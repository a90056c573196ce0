/*
 * Builds the host that the QEMU tests run on and gives them short ways to set up ports and compare
 * bytes. A Rig becomes registry text, Start makes the host system from that text, and Open then
 * reaches its ports through the application API. Start has to succeed before Qemu is used, since
 * that dereferences what the host holds. Failures come back as assertion results or are added to
 * the running test, with the reason in the text.
 */
#include "tests/qemu/qemu_fixture.h"

#include "tests/support/bytes.h"
#include "tests/support/port_open.h"
#include "tests/support/registry_text.h"
#include "tests/support/wait.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qemutest {

const char* Name(Device device) { return device == Device::Plain ? "Plain" : "SharedIsr"; }

// COM2 is described even when no cable is asked for. With "null-modem" both sections name the
// other port; any other line value leaves both without a peer.
std::string RegistryFor(const Rig& rig) {
  const bool cabled = rig.qemuLine == "null-modem";
  test_support::PortKeys com1(1);
  com1.AtStandardPlace().Device("IoLen", 8).Device("InterfaceType", 1);
  if (rig.device == Device::SharedIsr) com1.SharedIsr();
  com1.HostText("Uart", "qemu").HostText("Line", rig.qemuLine);
  if (cabled) com1.HostText("Peer", "COM2");
  // The lowest trigger leaves the interrupt threads the most time on a paced line.
  test_support::PortKeys com2(2);
  com2.AtStandardPlace().Device("IoLen", 8).Device("InterfaceType", 1).Device("WaterMarker", 1);
  com2.Host("Paced", rig.modelPaced ? 1 : 0);
  if (cabled) com2.NullModemTo("COM1");
  return com1.Text() + "\n" + com2.Text();
}

void QemuPortTest::Start(const Rig& rig) {
  std::string error;
  system = tools::HostSystem::FromRegistryText(RegistryFor(rig), &error);
  ASSERT_NE(system, nullptr) << error;
  ASSERT_NE(system->Qemu("COM1"), nullptr);
  // Proves that the registry text selected the driver class the rig asked for, so a test cannot
  // pass on the wrong one. A failed assertion returns from Start alone, hence the callers'
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(system->UsesInterruptHandler("COM1"), rig.device == Device::SharedIsr);
}

HANDLE QemuPortTest::Open(int index) {
  HANDLE handle = CreateFile(test_support::PortFileName(index).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  // A function that returns a value cannot use ASSERT, so a failed open is recorded and the caller
  // still gets INVALID_HANDLE_VALUE.
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "COM" << index << ": error " << GetLastError();
  return handle;
}

machine::qemu::QemuUart& QemuPortTest::Qemu() { return *system->Qemu("COM1"); }

::testing::AssertionResult SetLine(HANDLE port, const Line& line) {
  DCB dcb = {};
  // Starting from the port's current state keeps the settings Line does not carry, such as flow
  // control.
  if (!GetCommState(port, &dcb)) return ::testing::AssertionFailure() << "GetCommState: " << GetLastError();
  dcb.BaudRate = line.baudRate;
  dcb.ByteSize = line.byteSize;
  dcb.Parity = line.parity;
  dcb.fParity = line.parity != NOPARITY ? 1 : 0;
  dcb.StopBits = line.stopBits;
  if (!SetCommState(port, &dcb)) return ::testing::AssertionFailure() << "SetCommState: " << GetLastError();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SetReadTimeouts(HANDLE port, DWORD interval, DWORD constant) {
  // With a zero multiplier the bound does not grow with the read's length; the last two zeros
  // leave writes without a timeout.
  COMMTIMEOUTS timeouts = {interval, 0, constant, 0, 0};
  if (!SetCommTimeouts(port, &timeouts)) return ::testing::AssertionFailure() << "SetCommTimeouts: " << GetLastError();
  return ::testing::AssertionSuccess();
}

std::vector<BYTE> Pattern(std::size_t length, unsigned seed, BYTE mask) {
  return test_support::Pattern(length, seed, mask, 7);
}

std::uint32_t Checksum(const std::vector<BYTE>& bytes) {
  // Fletcher-32 over bytes: order matters, so a swap or a shift shows.
  std::uint32_t a = 0, b = 0;
  for (BYTE byte : bytes) {
    // Both sums stay below 65535, so each fits its half of the result. Bytes 1, 2 give a=3, b=4
    // (0x00040003); swapped they give b=5.
    a = (a + byte) % 65535;
    b = (b + a) % 65535;
  }
  return b << 16 | a;
}

::testing::AssertionResult SameBytes(const std::vector<BYTE>& got, const std::vector<BYTE>& want) {
  if (got.size() == want.size() && Checksum(got) == Checksum(want) && got == want) {
    return ::testing::AssertionSuccess();
  }
  // Bounding both ranges makes unequal lengths fine: 3 correct bytes of 5 part at byte 3.
  auto parted = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes (checksum " << std::hex << Checksum(got)
                                       << "), want " << std::dec << want.size() << " (checksum " << std::hex
                                       << Checksum(want) << std::dec << "); they part at byte "
                                       << (parted.first - got.begin());
}

std::unique_ptr<machine::qemu::QemuUart> StartQemu(const machine::qemu::QemuUart::Options& options) {
  std::string error;
  std::unique_ptr<machine::qemu::QemuUart> uart = machine::qemu::QemuUart::Start(options, &error);
  if (uart == nullptr) ADD_FAILURE() << error;
  return uart;
}

bool Eventually(const std::function<bool()>& predicate, unsigned boundMs) {
  return test_support::Eventually(predicate, std::chrono::milliseconds(boundMs), std::chrono::milliseconds(2));
}

}  // namespace qemutest
