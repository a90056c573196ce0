/*
 * Builds and tears down one serial port per test, and wraps the driver's COM_ calls so that a test
 * can use typed values. SetUp clears what an earlier test left, records the count of live host
 * resources and loads the registry that CreatePort then relies on. TearDown closes the circle: it
 * destroys the port, reports lock rule breaches and compares the count. Background runs a call
 * that may block on a second thread and bounds every wait for it, so a hang becomes a test failure
 * or an abort.
 */
#include "tests/core/core_fixture.h"

#include <unistd.h>

#include <string>

namespace coretest {

// The thread uses done_ and threadId_ at once, so thread_ must stay the last member of the class:
// members are constructed in declaration order.
Background::Background(std::function<void()> body)
    : thread_([this, body] {
        threadId_.store(static_cast<long>(gettid()));
        body();
        done_.store(true);
      }) {}

Background::~Background() {
  if (!Finish()) {
    // The body is stuck on records the test is about to free: stop here.
    std::fprintf(stderr, "a background call did not return\n");
    std::abort();
  }
}

bool Background::DoneOrBlocked() {
  // threadId_ is 0 until the new thread has stored its own id, so a thread that has not started
  // yet does not count as blocked.
  return Eventually(
      [this] { return done_.load() || (threadId_.load() != 0 && test_support::ThreadState(threadId_.load()) == 'S'); });
}

bool Background::Finish() {
  // After a successful Finish the thread is joined, so a second call, such as the destructor's,
  // returns true at once. After a time-out it stays joinable and can be tried again.
  if (!thread_.joinable()) return true;
  if (!Eventually([this] { return done_.load(); })) return false;
  thread_.join();
  return true;
}

void CoreTest::SetUp() {
  // The result is dropped on purpose: taking the breaches empties the list, so TearDown reports
  // this test's alone.
  fake::TakeLockRuleBreaches();
  host::ClearFailureInjection();
  host::ClearRegistry();
  fake::NextHwOptions() = fake::HwOptions{};
  baseline_ = host::TotalLiveResources();
  LoadRegistry();
}

void CoreTest::TearDown() {
  // Must come first, so that breaches during the port's shutdown are still collected and its
  // resources are released before the count.
  DestroyPort();
  for (const std::string& breach : fake::TakeLockRuleBreaches()) ADD_FAILURE() << "lock rule: " << breach;
  host::ClearFailureInjection();
  EXPECT_EQ(host::TotalLiveResources(), baseline_) << "a resource was not released";
}

void CoreTest::LoadRegistry(bool withDeviceIndex) {
  // The value of "Key" needs four backslashes here: C++ halves them to two, and the registry
  // text's own escaping halves them again to one. Key paths in brackets are not escaped, so two
  // are enough there.
  std::string text =
      "; a port as the device manager registers it\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\01]\n"
      "\"Key\"=\"Drivers\\\\BuiltIn\\\\Serial1\"\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial1]\n"
      "\"Prefix\"=\"COM\"\n";
  if (withDeviceIndex) text += "\"DeviceArrayIndex\"=dword:1\n";
  std::string error;
  host::ClearRegistry();
  ASSERT_TRUE(host::LoadRegistryText(text, "core-test", &error)) << error;
}

PortContext* CoreTest::CreatePort(DWORD rxBufferBytes) {
  fake::NextHwOptions().rxBufferBytes = rxBufferBytes;
  port_ = COM_Init(kActivePath);
  EXPECT_NE(port_, nullptr);
  return port_;
}

// A test may destroy the port itself; port_ is then null and the call from TearDown does nothing.
void CoreTest::DestroyPort() {
  if (port_ == nullptr) return;
  COM_PreDeinit(port_);
  EXPECT_TRUE(COM_Deinit(port_));
  port_ = nullptr;
}

OpenContext* CoreTest::Open(DWORD access) {
  OpenContext* open = COM_Open(port_, access, 0);
  EXPECT_NE(open, nullptr);
  return open;
}

BOOL CoreTest::Ioctl(OpenContext* open, DWORD code, const void* input, DWORD inputSize, void* output,
                     DWORD outputSize, DWORD* returned) {
  DWORD ignored = 0;
  return COM_IOControl(open, code, static_cast<BYTE*>(const_cast<void*>(input)), inputSize,
                       static_cast<BYTE*>(output), outputSize, returned != nullptr ? returned : &ignored);
}

DCB CoreTest::GetDcb(OpenContext* open) {
  DCB dcb{};
  EXPECT_TRUE(Ioctl(open, IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof(dcb)));
  return dcb;
}

BOOL CoreTest::SetDcb(OpenContext* open, const DCB& dcb) {
  return Ioctl(open, IOCTL_SERIAL_SET_DCB, &dcb, sizeof(dcb));
}

void CoreTest::SetTimeouts(OpenContext* open, const COMMTIMEOUTS& timeouts) {
  EXPECT_TRUE(Ioctl(open, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof(timeouts)));
}

SERIAL_DEV_STATUS CoreTest::Status(OpenContext* open) {
  SERIAL_DEV_STATUS status{};
  EXPECT_TRUE(Ioctl(open, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof(status)));
  return status;
}

void CoreTest::SetWaitMask(OpenContext* open, DWORD mask) {
  EXPECT_TRUE(Ioctl(open, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask)));
}

void CoreTest::Purge(OpenContext* open, DWORD flags) { EXPECT_TRUE(Ioctl(open, IOCTL_SERIAL_PURGE, &flags, 4)); }

void CoreTest::Receive(const std::vector<BYTE>& bytes) {
  hw().PushReceived(bytes);
  hw().Interrupt(IrqRx);
}

// The first empty call waits behind the dispatches already posted, the second behind those they
// posted in turn. A longer chain would need more rounds.
void CoreTest::Settle() {
  for (int i = 0; i < 2; ++i) hw().RunOnInterruptThread([](PortContext*, void*) {}, nullptr);
}

// The open keeps the return-at-once timeouts afterwards, so a test that needs a blocking read must
// set its own again. A refused read yields an empty vector, since kComRefused is not a byte count.
std::vector<BYTE> CoreTest::ReadNow(OpenContext* open, DWORD length) {
  SetTimeouts(open, kReturnAtOnce);
  std::vector<BYTE> buffer(length);
  DWORD got = COM_Read(open, buffer.data(), length);
  EXPECT_NE(got, kComRefused);
  buffer.resize(got == kComRefused ? 0 : got);
  return buffer;
}

}  // namespace coretest
