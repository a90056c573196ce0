// Handles through the whole stack: the exclusive-open rule, closing a handle
// while threads are blocked on it, deactivating a port with open handles, the
// fallback of a shared-interrupt port that cannot be set up, and the
// application API's answers to bad handles and buffers.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/host/resources.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

using Handles = E2eTest;

// The first handle holds both rights, so read, write and the pair are each refused. Opens that end
// up with neither right do not count, and succeed beside it.
TEST_F(Handles, OnlyOneOpenHoldsReadOrWriteRights) {
  ASSERT_NO_FATAL_FAILURE(Start({{1, Device::Plain, Bus::Io, 1, Line::Loopback, Time::Unpaced, ""}}));
  HANDLE first = Open(1);
  for (DWORD access : {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE}) {
    // Clearing the last error first proves that the code checked below was set by this call and
    // not left over from an earlier one.
    SetLastError(0);
    EXPECT_EQ(CreateFile(L"COM1:", access, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ACCESS);
  }
  HANDLE noRights = Open(1, 0);
  HANDLE deviceOnly = Open(1, DEVICE_ONLY_ACCESS | GENERIC_READ);  // the read right is dropped
  // noRights and deviceOnly are still open when the next open succeeds, which shows that only the
  // first handle stood in its way.
  EXPECT_TRUE(CloseHandle(first));
  HANDLE second = Open(1, GENERIC_READ);
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  for (HANDLE handle : {second, noRights, deviceOnly}) EXPECT_TRUE(CloseHandle(handle));
}

// Blocks a write, a read and an event wait on one handle, closes the handle from the test's own
// thread, and checks that all three calls come back. The std::threads are allowed here because the
// port is unpaced and so does not run on the virtual clock.
TEST_F(Handles, ClosingReleasesTheBlockedReadWriteAndEventWait) {
  ASSERT_NO_FATAL_FAILURE(Start({{1, Device::Plain, Bus::Io, 1, Line::Loopback, Time::Unpaced, ""}}));
  HANDLE port = Open(1);
  ASSERT_TRUE(SetTimeouts(port, 0, 0, 0));  // reads and writes without a time limit
  DCB dcb = {};
  ASSERT_TRUE(GetCommState(port, &dcb));
  dcb.fOutxCtsFlow = 1;  // CTS comes from RTS through the plug: the write is held
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  ASSERT_TRUE(SetCommState(port, &dcb));
  // Dropping RTS lowers CTS through the plug. It must come after the new state is set, which
  // enables RTS, and before the writer starts, or the write could finish.
  ASSERT_TRUE(EscapeCommFunction(port, CLRRTS));
  ASSERT_TRUE(SetCommMask(port, EV_RXFLAG));  // never happens: no event character arrives

  std::atomic<int> returned{0};
  std::vector<BYTE> data = Pattern(4000, 1);
  std::thread writer([&] {
    DWORD n = 0;
    WriteFile(port, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
    ++returned;
  });
  std::thread reader([&] {
    BYTE buffer[64];
    DWORD n = 0;
    ReadFile(port, buffer, sizeof buffer, &n, nullptr);
    ++returned;
  });
  std::thread waiter([&] {
    DWORD events = 0;
    WaitCommEvent(port, &events, nullptr);
    ++returned;
  });
  // None of the three can end by itself: no data comes, CTS stays low, the
  // event never happens.
  ASSERT_TRUE(Eventually([&] { return system->Devices().CallsRunning(port) == 3; }));
  // Confirms that the calls were still blocked just before the close, so the returns counted below
  // come from the close.
  EXPECT_EQ(returned.load(), 0);
  EXPECT_TRUE(CloseHandle(port));
  // Each thread counts its return only after the call has given it back.
  EXPECT_TRUE(Eventually([&] { return returned.load() == 3; })) << "the close releases every call on the handle";
  writer.join();
  reader.join();
  waiter.join();
  // A closed handle must be refused at once, without reaching the port.
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(port, data.data(), 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The port itself is fine: a new open moves data.
  HANDLE again = Open(1);
  ASSERT_TRUE(SetLine(again, {}));
  ASSERT_TRUE(SetTimeouts(again, 100, 0, 300));
  ASSERT_TRUE(WriteAll(again, {1, 2, 3}));
  EXPECT_TRUE(SameBytes(ReadUpTo(again, 3), {1, 2, 3}));
  EXPECT_TRUE(CloseHandle(again));
}

// Deactivates COM1 while three handles are open and a read is blocked on one of them, then checks
// that the read ends, the handles go dead, COM2 still works and no host resource is left over.
TEST_F(Handles, DeactivatingAPortWithOpenHandlesReleasesEverything) {
  // The baseline is taken before the host is built, so that the count after system.reset() can be
  // compared with it exactly.
  const long before = host::TotalLiveResources();
  ASSERT_NO_FATAL_FAILURE(Start({{1, Device::SharedIsr, Bus::Io, 1, Line::Loopback, Time::Unpaced, ""},
                                 {2, Device::Plain, Bus::Memory, 4, Line::Loopback, Time::Unpaced, ""}}));
  HANDLE data = Open(1);
  HANDLE noRights = Open(1, 0);
  HANDLE deviceOnly = Open(1, DEVICE_ONLY_ACCESS);
  // With every timeout zero the read has no limit of its own, so only the deactivation can end it.
  ASSERT_TRUE(SetTimeouts(data, 0, 0, 0));
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    BYTE buffer[16];
    DWORD n = 0;
    ReadFile(data, buffer, sizeof buffer, &n, nullptr);
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return system->Devices().CallsRunning(data) == 1; }));
  EXPECT_TRUE(system->Devices().DeactivateDevice(L"COM1:"));
  // The call has ended; its thread tells so a moment later.
  EXPECT_TRUE(Eventually([&] { return returned.load(); }));
  reader.join();

  BYTE buffer[4];
  DWORD n = 0;
  // The handle has not been closed yet, but its device is gone, so it answers as a bad handle
  // does.
  EXPECT_FALSE(ReadFile(data, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Asking for no rights rules out the exclusive-open rule as the cause: the open fails because
  // the name no longer exists.
  EXPECT_EQ(CreateFile(L"COM1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Deactivation does not close the application's handles; each one must still be closed, and
  // closing it succeeds.
  for (HANDLE handle : {data, noRights, deviceOnly}) EXPECT_TRUE(CloseHandle(handle));
  // COM2 is a plain device and loads no handler, so the count for the whole host must be zero.
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Handler), 0) << "the variant unloaded its handler";
  // The other port is untouched.
  HANDLE other = Open(2);
  ASSERT_TRUE(SetLine(other, {}));
  ASSERT_TRUE(SetTimeouts(other, 100, 0, 300));
  ASSERT_TRUE(WriteAll(other, {7, 8}));
  EXPECT_TRUE(SameBytes(ReadUpTo(other, 2), {7, 8}));
  EXPECT_TRUE(CloseHandle(other));
  // The host goes here, ahead of TearDown, so that the count can be checked inside the test; the
  // later reset of an empty pointer does nothing.
  system.reset();
  EXPECT_EQ(host::TotalLiveResources(), before);
}

struct FallbackCase {
  const char* name;
  std::string values;  // replace the variant's handler description
};

class Fallback : public E2eTest, public ::testing::WithParamInterface<FallbackCase> {};

// Each case spoils one value the shared-interrupt setup needs. The port must still open and carry
// data, but without an interrupt handler loaded.
TEST_P(Fallback, IndexZeroFallsBackToThePlainDevice) {
  // The later value of a name replaces the earlier one in the registry.
  ASSERT_NO_FATAL_FAILURE(
      Start({{1, Device::SharedIsr, Bus::Io, 1, Line::Loopback, Time::Unpaced, GetParam().values}}));
  EXPECT_FALSE(system->UsesInterruptHandler("COM1"));
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Handler), 0);
  HANDLE port = Open(1);
  ASSERT_TRUE(SetLine(port, {}));
  ASSERT_TRUE(SetTimeouts(port, 100, 0, 300));
  const std::vector<BYTE> bytes = Pattern(500, 4);
  std::vector<BYTE> got;
  // The reader runs beside the write, and got may be looked at only after the join.
  std::thread reader([&] { got = ReadUpTo(port, bytes.size()); });
  EXPECT_TRUE(WriteAll(port, bytes));
  reader.join();
  EXPECT_TRUE(SameBytes(got, bytes));
  EXPECT_TRUE(CloseHandle(port));
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    SetupFailures, Fallback,
    ::testing::Values(FallbackCase{"UnknownHandlerLibrary", "\"IsrDll\"=\"missing.dll\"\n"},
                      FallbackCase{"NoHandlerEntry", "\"IsrHandler\"=\"\"\n"},
                      FallbackCase{"IrqOutOfRange", "\"Irq\"=dword:0\n"}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

// Runs a table of bad calls on a valid handle, then tries a handle without rights and a closed
// one. Each must fail with its own error code.
TEST_F(Handles, BadCallsAnswerThePlatformsErrors) {
  ASSERT_NO_FATAL_FAILURE(Start({{1, Device::Plain, Bus::Io, 1, Line::Loopback, Time::Unpaced, ""}}));
  HANDLE readOnly = Open(1, GENERIC_READ);
  // A page that can be read but not written gives a pointer that is not null, so the refusals
  // below must come from checking that the memory can be written.
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  BYTE buffer[8] = {};
  DWORD n = 0;
  DCB dcb = {};
  DWORD word = 0;
  struct Call {
    const char* what;
    std::function<BOOL()> call;
    DWORD error;
  };
  // Each row breaks one thing. The write, for example, passes a good buffer and length, so the
  // missing right is the only reason left to refuse it. No event mask has been set on this handle,
  // which makes the wait's mask empty.
  const Call calls[] = {
      {"read into null", [&] { return ReadFile(readOnly, nullptr, 8, &n, nullptr); }, ERROR_INVALID_PARAMETER},
      {"read of 0 bytes", [&] { return ReadFile(readOnly, buffer, 0, &n, nullptr); }, ERROR_INVALID_PARAMETER},
      {"read into read-only memory", [&] { return ReadFile(readOnly, page, 8, &n, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"write without the right", [&] { return WriteFile(readOnly, buffer, 8, &n, nullptr); }, ERROR_INVALID_ACCESS},
      {"state into read-only memory", [&] { return GetCommState(readOnly, static_cast<DCB*>(page)); },
       ERROR_INVALID_PARAMETER},
      {"state from null", [&] { return SetCommState(readOnly, nullptr); }, ERROR_INVALID_PARAMETER},
      {"wait on an empty mask", [&] { return WaitCommEvent(readOnly, &word, nullptr); }, ERROR_INVALID_PARAMETER},
      {"queue sizes", [&] { return SetupComm(readOnly, 4096, 4096); }, ERROR_NOT_SUPPORTED},
      {"unknown escape", [&] { return EscapeCommFunction(readOnly, 99); }, ERROR_INVALID_PARAMETER},
      {"unknown request", [&] { return DeviceIoControl(readOnly, 0x1B0060, nullptr, 0, nullptr, 0, &n, nullptr); },
       ERROR_INVALID_PARAMETER},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Without rights the line state is refused, yet the modem status can still be read.
  HANDLE noRights = Open(1, 0);
  SetLastError(0);
  EXPECT_FALSE(GetCommState(noRights, &dcb));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ACCESS);
  EXPECT_TRUE(GetCommModemStatus(noRights, &word));
  EXPECT_TRUE(CloseHandle(noRights));
  EXPECT_TRUE(CloseHandle(readOnly));
  SetLastError(0);
  EXPECT_FALSE(GetCommState(readOnly, &dcb));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The page must stay mapped until the table has run, because two of its calls pass the address.
  munmap(page, 4096);
}

}  // namespace
}  // namespace e2e
