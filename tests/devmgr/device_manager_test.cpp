// The device manager over a fake stream driver: naming and activation, its
// own handle table, closes and deactivations that wait for the calls still
// running, and the guarded copies of the callers' buffers.
#include <sys/mman.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devmgr/comm_api.h"
#include "devmgr/device_manager.h"
#include "devmgr/platform_notifications.h"
#include "devmgr/power_manager.h"
#include "platform/host/registry.h"
#include "platform/kernel.h"
#include "tests/devmgr/fake_stream_driver.h"
#include "tests/support/wait.h"

namespace {

constexpr char kSerial1[] = "Drivers\\BuiltIn\\Serial1";
constexpr char kSerial2[] = "Drivers\\BuiltIn\\Serial2";

// Prefix and index together make the port's name: "COM" and 1 become COM1: on activation.
void AddDevice(const std::string& key, const std::string& prefix, DWORD index) {
  host::SetRegistryString(key, "Prefix", prefix);
  host::SetRegistryDword(key, "Index", index);
}

// Widens character by character, which is right for the plain ASCII keys used here.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// One page with the protection asked for, unmapped at the end.
class Page {
 public:
  explicit Page(int protection) {
    // Mapped writable first and then narrowed to the protection asked for. An access the
    // protection forbids faults, which is how the tests present bad caller memory.
    address = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mprotect(address, kSize, protection);
  }
  ~Page() { munmap(address, kSize); }
  template <class T = void>
  T* get() const {
    return static_cast<T*>(address);
  }

 private:
  static constexpr std::size_t kSize = 4096;
  void* address;
};

// Waits, bounded, until the condition on the fake holds.
bool Eventually(const std::function<bool()>& condition) {
  return test_support::Eventually(
      [&] {
        std::lock_guard<std::mutex> lock(fake::State().mutex);
        return condition();
      },
      std::chrono::milliseconds(2000));
}

class DeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    host::ClearRegistry();
    AddDevice(kSerial1, "COM", 1);
    manager = std::make_unique<devmgr::DeviceManager>(fake::Table());
    // The file and comm functions take no manager argument, so the manager under test has to be
    // made the current one before a test calls them.
    devmgr::SetCurrentDeviceManager(manager.get());
  }
  void TearDown() override {
    // Withdrawn before the manager is destroyed, so the global functions are not left with a
    // pointer to a dead object.
    devmgr::SetCurrentDeviceManager(nullptr);
    manager.reset();
  }

  // Goes through CreateFile like an application, and so depends on the current manager set in
  // SetUp. Returns INVALID_HANDLE_VALUE when COM1: is not active.
  HANDLE OpenCom1(DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return CreateFile(L"COM1:", access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  std::unique_ptr<devmgr::DeviceManager> manager;
};

using Activation = DeviceManagerTest;

TEST_F(Activation, NamesThePortAndHandsInitItsActiveKey) {
  EXPECT_EQ(manager->ActivateDevice(Wide(kSerial1).c_str()), L"COM1:");
  // Asked for in lower case although the port is named COM1:, so the lookup must ignore case.
  std::wstring active = manager->ActiveKeyPath(L"com1:");
  ASSERT_FALSE(active.empty());
  ASSERT_EQ(fake::State().initPaths.size(), 1u);
  // The driver's init has to receive the very path that ActiveKeyPath reports, because it finds
  // its device key by way of that path.
  EXPECT_EQ(fake::State().initPaths[0], active);
  const std::string activeKey(active.begin(), active.end());
  EXPECT_EQ(host::ReadRegistryString(activeKey, "Key"), std::string(kSerial1));
  // The kernel finds the device key through the active key, as the driver will.
  HKEY deviceKey = kernel::OpenDeviceKey(active.c_str());
  EXPECT_NE(deviceKey, nullptr);
  kernel::CloseRegistryKey(deviceKey);

  EXPECT_TRUE(manager->DeactivateDevice(L"COM1:"));
  EXPECT_EQ(fake::State().preDeinits, 1);
  EXPECT_EQ(fake::State().deinits, 1);
  // Deactivation takes the active key away along with the port, so a second deactivation finds
  // nothing and reports an invalid handle.
  EXPECT_FALSE(host::RegistryKeyExists(activeKey));
  EXPECT_TRUE(manager->PortNames().empty());
  EXPECT_FALSE(manager->DeactivateDevice(L"COM1:"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Activation, RefusalsLeaveNoPortAndNoActiveKey) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* key;
    DWORD error;
  };
  // The errors are 2 for a file not found, 87 for an invalid parameter and 110 for a failed open.
  // Index 10 is the first value above the single digit that is allowed.
  const Case cases[] = {
      {"no such key", [] {}, "Drivers\\BuiltIn\\Missing", 2},
      {"no index", [] { host::DeleteRegistryValue(kSerial1, "Index"); }, kSerial1, 87},
      {"index above 9", [] { host::SetRegistryDword(kSerial1, "Index", 10); }, kSerial1, 87},
      {"short prefix", [] { host::SetRegistryString(kSerial1, "Prefix", "CO"); }, kSerial1, 87},
      {"init refused", [] { fake::State().refuseInit = true; }, kSerial1, 110},
  };
  for (const Case& c : cases) {
    // Each case starts from a reset fake and a fresh registry, then spoils one thing. The manager
    // is shared, so a port left behind by one case would show in the next.
    SCOPED_TRACE(c.what);
    fake::Reset();
    host::ClearRegistry();
    AddDevice(kSerial1, "COM", 1);
    c.arrange();
    EXPECT_EQ(manager->ActivateDevice(Wide(c.key).c_str()), L"");
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_TRUE(manager->PortNames().empty());
    // Matters most for the refused init: the active key must exist when init runs, so the failure
    // has to take it back.
    EXPECT_TRUE(host::ListRegistrySubkeys("Drivers\\Active").empty());
  }
}

TEST_F(Activation, ASecondPortWithTheSameNameIsRefused) {
  // The prefix differs from the first port's in case alone, so both devices would be called COM1:
  // when case is ignored.
  AddDevice(kSerial2, "com", 1);
  EXPECT_EQ(manager->ActivateDevice(Wide(kSerial1).c_str()), L"COM1:");
  EXPECT_EQ(manager->ActivateDevice(Wide(kSerial2).c_str()), L"");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The clash is found before the driver is called; one init belongs to the first port.
  EXPECT_EQ(fake::State().inits, 1);
}

using Handles = DeviceManagerTest;

TEST_F(Handles, ForeignAndClosedHandlesAnswerInvalidHandle) {
  manager->ActivateDevice(Wide(kSerial1).c_str());
  HANDLE closed = OpenCom1();
  ASSERT_NE(closed, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(closed));
  HANDLE event = kernel::CreateEvent(FALSE, FALSE);
  int local = 0;
  // Null, the invalid value, an address on the stack, a live kernel handle of another kind, and a
  // device handle already closed. The manager must recognise its own handles without trusting the
  // value as a pointer.
  const HANDLE handles[] = {nullptr, INVALID_HANDLE_VALUE, &local, event, closed};
  for (HANDLE handle : handles) {
    SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(handle));
    char buffer[4];
    DWORD count = 0;
    DCB dcb = {};
    // Cleared before each call, so an error left by the call before cannot pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(ReadFile(handle, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(WriteFile(handle, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(GetCommState(handle, &dcb));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    // 99 is not an escape function code, yet the error is about the handle: the handle is judged
    // first.
    EXPECT_FALSE(EscapeCommFunction(handle, 99));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  kernel::CloseHandle(event);
  // None of the refused calls may have reached the driver.
  EXPECT_EQ(fake::State().reads + fake::State().writes + fake::State().ioControls, 0);
}

TEST_F(Handles, AReusedSlotDoesNotReviveTheOldHandle) {
  manager->ActivateDevice(Wide(kSerial1).c_str());
  HANDLE first = OpenCom1();
  ASSERT_TRUE(CloseHandle(first));
  HANDLE second = OpenCom1();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  // Even if the second open takes the slot the first gave up, its handle value must differ, or a
  // stale handle would act on somebody else's open.
  EXPECT_NE(first, second);
  char buffer[3];
  DWORD count = 0;
  EXPECT_FALSE(ReadFile(first, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(ReadFile(second, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(count, 3u);
  EXPECT_TRUE(CloseHandle(second));
}

// With every handle slot in use the open is undone in the driver; the
// manager's other callers must not wait for that (the driver may block there).
TEST_F(Handles, AnOpenBeyondTheLastSlotIsClosedWithoutTheManagerHeld) {
  manager->ActivateDevice(Wide(kSerial1).c_str());
  std::vector<HANDLE> handles;
  // Opens until the table is full, so the test does not depend on the number of slots.
  for (;;) {
    HANDLE handle = manager->Open(L"COM1:", 0, 0);
    if (handle == INVALID_HANDLE_VALUE) break;
    handles.push_back(handle);
  }
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
  int managerAnswered = 0;
  int driverCalls = 0;
  // Kept until the open has returned: a blocked query must not be joined inside the driver.
  std::vector<std::future<std::vector<std::wstring>>> queries;
  // The hook runs inside the driver during the failing open. A query from another thread must
  // answer while the driver is still there; if the manager held its lock across the driver call,
  // the query would wait and the count would fall short after ten seconds.
  fake::State().onClose = [&] {
    ++driverCalls;
    queries.push_back(std::async(std::launch::async, [&] { return manager->PortNames(); }));
    if (queries.back().wait_for(std::chrono::seconds(10)) == std::future_status::ready) ++managerAnswered;
  };
  EXPECT_EQ(manager->Open(L"COM1:", 0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
  // Removed before the remaining handles are closed, since their closes would run the hook again
  // and add more queries.
  fake::State().onClose = nullptr;
  EXPECT_EQ(driverCalls, 2) << "pre-close and close";
  EXPECT_EQ(managerAnswered, driverCalls);
  for (HANDLE handle : handles) manager->Close(handle);
}

TEST_F(Handles, CloseWaitsForTheBlockedReadBeforeTheDriverCloses) {
  manager->ActivateDevice(Wide(kSerial1).c_str());
  HANDLE handle = OpenCom1();
  fake::State().blockReads = true;
  // Neither TRUE nor FALSE, so a read that did not store its result would not look like a failed
  // one.
  BOOL readResult = -1;
  std::thread reader([&] {
    char buffer[8];
    DWORD count = 99;
    readResult = ReadFile(handle, buffer, sizeof buffer, &count, nullptr);
  });
  // The close has to meet a read that is already inside the driver; without this wait it could
  // come first and the read would just be refused.
  ASSERT_TRUE(Eventually([] { return fake::State().reads == 1; }));
  EXPECT_TRUE(CloseHandle(handle));
  // Joined before readResult is examined, because the reader thread writes it without a lock.
  reader.join();
  EXPECT_TRUE(readResult);
  EXPECT_GE(fake::State().preCloses, 1);
  EXPECT_EQ(fake::State().closes, 1);
  // The pre-close lets the blocked read go and the close follows once it has returned, so no call
  // may be running when the driver closes.
  EXPECT_EQ(fake::State().callsRunningAtClose, 0);
}

TEST_F(Handles, DeactivationReleasesBlockedCallsAndClosesEveryOpen) {
  manager->ActivateDevice(Wide(kSerial1).c_str());
  HANDLE data = OpenCom1();
  // A second open with device-only access, next to the one used for data, because deactivation
  // closes the two by different ways.
  HANDLE deviceOnly = OpenCom1(DEVICE_ONLY_ACCESS);
  ASSERT_NE(deviceOnly, INVALID_HANDLE_VALUE);
  fake::State().blockReads = true;
  std::thread reader([&] {
    char buffer[8];
    DWORD count = 0;
    ReadFile(data, buffer, sizeof buffer, &count, nullptr);
  });
  // Deactivation must find the read blocked in the driver; otherwise the wait for running calls
  // would go untested.
  ASSERT_TRUE(Eventually([] { return fake::State().reads == 1; }));
  EXPECT_TRUE(manager->DeactivateDevice(L"COM1:"));
  reader.join();
  // The device-only open is closed by the device manager, the other by the
  // driver's deinit, after every call has returned.
  EXPECT_EQ(fake::State().closes, 1);
  EXPECT_EQ(fake::State().callsRunningAtClose, 0);
  EXPECT_EQ(fake::State().deinits, 1);

  char buffer[4];
  DWORD count = 0;
  // The port is gone but the caller still holds the handle. Reads through it fail, and the port's
  // name can no longer be opened.
  EXPECT_FALSE(ReadFile(data, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenCom1(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The caller may still close each handle once, which gives it up in the manager. A second close
  // of the same handle fails.
  EXPECT_TRUE(CloseHandle(data));
  EXPECT_TRUE(CloseHandle(deviceOnly));
  EXPECT_FALSE(CloseHandle(data));
  // Those late closes do not reach the driver again, so the count is still the one from the
  // deactivation.
  EXPECT_EQ(fake::State().closes, 1);
}

using CallerMemory = DeviceManagerTest;

TEST_F(CallerMemory, ControlRequestBuffersAreCopiedInAndOut) {
  manager->ActivateDevice(Wide(kSerial1).c_str());
  HANDLE handle = OpenCom1();
  // Five bytes are sent, without the terminator, and five must come back, so both the contents and
  // the returned length pass through the copies.
  char input[] = "hello";
  char output[8] = {};
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(handle, 0x7000, input, 5, output, sizeof output, &returned, nullptr));
  EXPECT_EQ(returned, 5u);
  EXPECT_EQ(std::string(output, 5), "hello");

  // A failed request's output still reaches the caller (a failed wait reports
  // its mask), and its last error stays.
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(handle, fake::kFailingWriteCode, nullptr, 0, output, sizeof output, &returned,
                               nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The last of the eight output bytes carries the fake's fill, so the whole buffer was copied
  // back although the request failed.
  EXPECT_EQ(static_cast<unsigned char>(output[7]), 0xAAu);
  CloseHandle(handle);
}

TEST_F(CallerMemory, BadControlRequestBuffersFailWithInvalidParameter) {
  manager->ActivateDevice(Wide(kSerial1).c_str());
  HANDLE handle = OpenCom1();
  Page unreadable(PROT_NONE);
  Page readOnly(PROT_READ);
  // One byte above the limit for copied buffers, the smallest size that must be refused.
  std::vector<char> huge(devmgr::kMaxMarshalledBytes + 1);
  char buffer[8] = {};
  DWORD returned = 0;
  struct Case {
    const char* what;
    void* input;
    DWORD inputSize;
    void* output;
    DWORD outputSize;
    DWORD* returned;
    bool reachesDriver;
  };
  // The last column separates two moments. Bad input, an unreadable output and an oversized length
  // are caught before the driver is called. A read-only output or length can be read but not
  // written, so it fails when the results are copied back, after the driver has run.
  const Case cases[] = {
      {"unreadable input", unreadable.get(), 4, buffer, 4, &returned, false},
      {"unreadable output", nullptr, 0, unreadable.get(), 4, &returned, false},
      {"oversized input", huge.data(), static_cast<DWORD>(huge.size()), buffer, 4, &returned, false},
      {"read-only output", buffer, 4, readOnly.get(), 4, &returned, true},
      {"read-only returned length", buffer, 4, buffer, 4, readOnly.get<DWORD>(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The count grows over the cases, so each one is judged by its difference: 1 when the driver
    // was reached and 0 when not.
    int before = fake::State().ioControls;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(handle, 0x7000, c.input, c.inputSize, c.output, c.outputSize, c.returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(fake::State().ioControls - before, c.reachesDriver ? 1 : 0);
  }
  // The comm functions guard their structures too: SetCommState has to read the DCB, while
  // ClearCommError has to write the error mask.
  DCB* unreadableDcb = unreadable.get<DCB>();
  EXPECT_FALSE(SetCommState(handle, unreadableDcb));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ClearCommError(handle, readOnly.get<DWORD>(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(handle);
}

TEST_F(CallerMemory, ReadAndWriteRefuseUnusableBuffersBeforeTheDriver) {
  manager->ActivateDevice(Wide(kSerial1).c_str());
  HANDLE handle = OpenCom1();
  Page unreadable(PROT_NONE);
  Page readOnly(PROT_READ);
  DWORD count = 0;
  // A read writes into the caller's buffer, so a read-only page is unusable for it. A write just
  // reads its buffer, so it takes a page without read access to make that fail.
  EXPECT_FALSE(ReadFile(handle, readOnly.get(), 16, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WriteFile(handle, unreadable.get(), 16, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Refused before the driver, so no received bytes are taken and then lost, and nothing is sent.
  EXPECT_EQ(fake::State().reads + fake::State().writes, 0);

  char buffer[4];
  // The data buffer is good here and the count pointer is not; that alone makes the read fail.
  EXPECT_FALSE(ReadFile(handle, buffer, sizeof buffer, readOnly.get<DWORD>(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A null count is allowed and means that the caller does not want the number, unlike a pointer
  // that cannot be written.
  EXPECT_TRUE(WriteFile(handle, buffer, sizeof buffer, nullptr, nullptr));
  CloseHandle(handle);
}

TEST_F(CallerMemory, DeviceNamesAreReadSafely) {
  manager->ActivateDevice(Wide(kSerial1).c_str());
  Page unreadable(PROT_NONE);
  // A hundred characters, far longer than a port name. The name must be given up as an invalid
  // parameter and not looked up as a port that does not exist.
  std::wstring unterminated(100, L'C');
  struct Case {
    LPCWSTR name;
    DWORD disposition;
    DWORD error;  // 0: opens
  };
  // Case does not matter, but the colon belongs to the name: COM1 without it is not found. Both
  // OPEN_EXISTING and OPEN_ALWAYS open an active port, while a disposition of 0 is refused even
  // with a good name.
  const Case cases[] = {
      {L"com1:", OPEN_EXISTING, 0},
      {L"COM1:", OPEN_ALWAYS, 0},
      {L"COM1", OPEN_EXISTING, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)},
      {L"COM2:", OPEN_EXISTING, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)},
      {nullptr, OPEN_EXISTING, ERROR_INVALID_PARAMETER},
      {unreadable.get<wchar_t>(), OPEN_EXISTING, ERROR_INVALID_PARAMETER},
      {unterminated.c_str(), OPEN_EXISTING, ERROR_INVALID_PARAMETER},
      {L"COM1:", 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    // Opened with no access rights, which must still yield a handle that can be closed.
    HANDLE handle = CreateFile(c.name, 0, 0, nullptr, c.disposition, 0, nullptr);
    if (c.error == 0) {
      EXPECT_NE(handle, INVALID_HANDLE_VALUE);
      EXPECT_TRUE(CloseHandle(handle));
    } else {
      EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

using SystemPower = DeviceManagerTest;

TEST_F(SystemPower, SuspendAndResumeReachEveryPort) {
  AddDevice(kSerial2, "COM", 2);
  manager->ActivateDevice(Wide(kSerial1).c_str());
  manager->ActivateDevice(Wide(kSerial2).c_str());
  manager->SuspendSystem();
  // One power-down for each of the two active ports, and no power-up until the system resumes.
  EXPECT_EQ(fake::State().powerDowns, 2);
  EXPECT_EQ(fake::State().powerUps, 0);
  manager->ResumeSystem();
  EXPECT_EQ(fake::State().powerUps, 2);
}

TEST_F(SystemPower, ThePowerManagerUsesADeviceOnlyOpenAndClosesIt) {
  manager->ActivateDevice(Wide(kSerial1).c_str());
  devmgr::PowerManager power(*manager);
  DWORD deviceOnly = 0;
  DWORD returned = 0;
  // The fake answers the access code with 1 when the open it came through is device-only, so the
  // value shows how the power manager opened the port.
  EXPECT_TRUE(power.SendRequest(L"COM1:", fake::kAccessCode, nullptr, 0, &deviceOnly, sizeof deviceOnly, &returned));
  EXPECT_EQ(deviceOnly, 1u);
  EXPECT_EQ(fake::State().opensMade, 1);
  // The open lasts for a single request: one open was made and it is closed again when the call
  // returns.
  EXPECT_EQ(fake::State().closes, 1);
  // COM7: was not activated, so the open fails and its error is passed on to the caller.
  EXPECT_FALSE(power.SendRequest(L"COM7:", fake::kAccessCode, nullptr, 0, &deviceOnly, 4, &returned));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace

namespace {

TEST(PlatformNotificationsTest, ReachTheCallbackAndTheLog) {
  std::vector<DWORD> events;
  std::vector<std::string> lines;
  {
    // The observer lives in this inner scope, so its destructor must end the subscription. The
    // callbacks capture the two vectors by reference, which therefore have to outlive it.
    devmgr::PlatformNotifications notifications([&](DWORD event) { events.push_back(event); },
                                                [&](const std::string& line) { lines.push_back(line); });
    kernel::NotifyPlatformEvent(NOTIFICATION_EVENT_RS232_DETECTED);
  }
  kernel::NotifyPlatformEvent(NOTIFICATION_EVENT_RS232_DETECTED);  // no observer any more
  // Still one event after the second notification, which came when the observer was gone.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], 9u);
  ASSERT_EQ(lines.size(), 1u);
  // Searches for the phrase within the line, so the rest of the log text is free to change.
  EXPECT_NE(lines[0].find("serial connection detected"), std::string::npos) << lines[0];
}

}  // namespace
