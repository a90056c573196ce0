// A port of the serial core on the scriptable hardware double, created from a
// registry the fixture loads, with helpers for the control requests. Teardown
// destroys the port and checks that every host resource came back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "driver/core/core_routines.h"
#include "driver/core/core_services.h"
#include "driver/core/port_records.h"
#include "driver/core/serial_driver.h"
#include "platform/comm_records.h"
#include "platform/host/host_kernel.h"
#include "platform/host/registry.h"
#include "platform/host/resources.h"
#include "platform/kernel.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_hardware.h"
#include "tests/support/thread_state.h"
#include "tests/support/wait.h"

namespace coretest {

constexpr LPCWSTR kActivePath = L"Drivers\\Active\\01";
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr COMMTIMEOUTS kReturnAtOnce = {INFINITE, 0, 0, 0, 0};

using test_support::Eventually;
using test_support::EventuallyAsleep;

// Runs a blocking call on its own thread.
class Background {
 public:
  explicit Background(std::function<void()> body);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool Done() const { return done_.load(); }
  // Waits (bounded) until the body has returned or its thread is asleep,
  // i.e. blocked (on a lock, when the body has nothing else to wait for).
  bool DoneOrBlocked();
  // Waits (bounded) for the body to return; true when it did.
  bool Finish();

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> threadId_{0};
  std::thread thread_;
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Active key "Drivers\Active\01" naming a device key with the given values.
  static void LoadRegistry(bool withDeviceIndex = true);

  PortContext* CreatePort(DWORD rxBufferBytes = 0);
  void DestroyPort();
  OpenContext* Open(DWORD access = kReadWrite);
  fake::FakeHardware& hw() { return *fake::FakeHardware::Of(port_); }

  BOOL Ioctl(OpenContext* open, DWORD code, const void* input = nullptr, DWORD inputSize = 0, void* output = nullptr,
             DWORD outputSize = 0, DWORD* returned = nullptr);
  DCB GetDcb(OpenContext* open);
  BOOL SetDcb(OpenContext* open, const DCB& dcb);
  void SetTimeouts(OpenContext* open, const COMMTIMEOUTS& timeouts);
  SERIAL_DEV_STATUS Status(OpenContext* open);
  void SetWaitMask(OpenContext* open, DWORD mask);
  void Purge(OpenContext* open, DWORD flags);

  // Bytes arrive at the hardware and one receive dispatch runs.
  void Receive(const std::vector<BYTE>& bytes);
  static std::vector<BYTE> Pattern(size_t count, BYTE first = 0) { return test_support::CountingPattern(count, first); }
  // Reads what the ring holds, up to length bytes, without waiting.
  std::vector<BYTE> ReadNow(OpenContext* open, DWORD length);
  // Waits until the dispatches posted so far, and those they posted, have
  // ended: a release's XON goes out from the dispatch it asks for.
  void Settle();

  PortContext* port_ = nullptr;
  long baseline_ = 0;
};

}  // namespace coretest
