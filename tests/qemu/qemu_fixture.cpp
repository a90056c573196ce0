#include "tests/qemu/qemu_fixture.h"

#include "tests/support/bytes.h"
#include "tests/support/registry_text.h"
#include "tests/support/wait.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

namespace qemutest {

const char* Name(Device device) { return device == Device::Plain ? "Plain" : "SharedIsr"; }

std::string RegistryFor(const Rig& rig) {
  std::ostringstream text;
  // The lowest trigger leaves the interrupt threads the most time on a paced line.
  text << "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial1]\n"
       << "\"Prefix\"=\"COM\"\n\"Index\"=dword:1\n"
       << "\"DeviceArrayIndex\"=dword:" << (rig.device == Device::SharedIsr ? 0 : 1) << "\n"
       << test_support::StandardPlacementValues(1) << "\"IoLen\"=dword:8\n\"InterfaceType\"=dword:1\n";
  if (rig.device == Device::SharedIsr) text << test_support::kSharedIsrHandlerValues;
  text << "[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1]\n"
       << "\"Uart\"=\"qemu\"\n\"Line\"=\"" << rig.qemuLine << "\"\n";
  const bool cabled = rig.qemuLine == "null-modem";
  if (cabled) text << "\"Peer\"=\"COM2\"\n";
  text << "\n"
       << "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial2]\n"
       << "\"Prefix\"=\"COM\"\n\"Index\"=dword:2\n\"DeviceArrayIndex\"=dword:2\n"
       << test_support::StandardPlacementValues(2) << "\"IoLen\"=dword:8\n\"InterfaceType\"=dword:1\n"
       << "\"WaterMarker\"=dword:1\n"
       << "[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM2]\n"
       << "\"Paced\"=dword:" << (rig.modelPaced ? 1 : 0) << "\n";
  if (cabled) text << "\"Line\"=\"null-modem\"\n\"Peer\"=\"COM1\"\n";
  return text.str();
}

void QemuPortTest::Start(const Rig& rig) {
  std::string error;
  system = tools::HostSystem::FromRegistryText(RegistryFor(rig), &error);
  ASSERT_NE(system, nullptr) << error;
  ASSERT_NE(system->Qemu("COM1"), nullptr);
  ASSERT_EQ(system->UsesInterruptHandler("COM1"), rig.device == Device::SharedIsr);
}

HANDLE QemuPortTest::Open(int index) {
  const std::wstring name = L"COM" + std::to_wstring(index) + L":";
  HANDLE handle = CreateFile(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "COM" << index << ": error " << GetLastError();
  return handle;
}

machine::qemu::QemuUart& QemuPortTest::Qemu() { return *system->Qemu("COM1"); }

::testing::AssertionResult SetLine(HANDLE port, const Line& line) {
  DCB dcb = {};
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
    a = (a + byte) % 65535;
    b = (b + a) % 65535;
  }
  return b << 16 | a;
}

::testing::AssertionResult SameBytes(const std::vector<BYTE>& got, const std::vector<BYTE>& want) {
  if (got.size() == want.size() && Checksum(got) == Checksum(want) && got == want) {
    return ::testing::AssertionSuccess();
  }
  auto parted = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes (checksum " << std::hex << Checksum(got)
                                       << "), want " << std::dec << want.size() << " (checksum " << std::hex
                                       << Checksum(want) << std::dec << "); they part at byte "
                                       << (parted.first - got.begin());
}

bool Eventually(const std::function<bool()>& predicate, unsigned boundMs) {
  return test_support::Eventually(predicate, std::chrono::milliseconds(boundMs), std::chrono::milliseconds(2));
}

}  // namespace qemutest
