/*
 * Plays the serial core for device tests and records what reaches it. The two free functions turn
 * the port pointer back into a CoreStandIn and pass the call on. RunDispatch counts its start,
 * waits at the release event, takes the attached device's pending bits and counts its finish;
 * tests read the counters and copies of the two lists.
 */
#include "tests/device/core_stand_in.h"

#include "driver/core/core_services.h"
#include "driver/device/port_device.h"
#include "platform/kernel.h"
#include "tests/support/platform_wait.h"

// The release event starts signalled, so dispatches pass straight through until HoldDispatches.
CoreStandIn::CoreStandIn()
    : releaseEvent_(kernel::CreateEvent(TRUE, TRUE)), startedEvent_(kernel::CreateEvent(FALSE, FALSE)) {}

CoreStandIn::~CoreStandIn() {
  kernel::CloseHandle(releaseEvent_);
  kernel::CloseHandle(startedEvent_);
}

void CoreStandIn::HoldDispatches() { kernel::ResetEvent(releaseEvent_); }
void CoreStandIn::ReleaseDispatches() { kernel::SetEvent(releaseEvent_); }

bool CoreStandIn::AwaitDispatchesStarted(int n, DWORD boundMs) {
  // Each start sets the event, so the wait wakes with it rather than at the next poll.
  return test_support::EventuallyOnPlatform(
      [&] {
        // Two quick starts can merge into one signal of the auto-reset event, so the counter
        // decides, not the wake.
        if (started_.load() >= n) return true;
        kernel::WaitForObject(startedEvent_, 10);
        return started_.load() >= n;
      },
      boundMs, 0);
}

bool CoreStandIn::AwaitDispatchesFinished(int n, DWORD boundMs) {
  return test_support::EventuallyOnPlatform([&] { return finished_.load() >= n; }, boundMs, 10);
}

std::vector<DWORD> CoreStandIn::TakenBits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return takenBits_;
}

std::vector<DWORD> CoreStandIn::RaisedEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  return raisedEvents_;
}

void CoreStandIn::RunDispatch() {
  started_.fetch_add(1);
  kernel::SetEvent(startedEvent_);
  kernel::WaitForObject(releaseEvent_, INFINITE);
  PortDevice* device = device_.load();
  if (device != nullptr) {
    const DWORD bits = device->TakePendingInterrupts();
    std::lock_guard<std::mutex> lock(mutex_);
    takenBits_.push_back(bits);
  }
  // Counted last, so a test that sees the new count also finds the bits recorded.
  finished_.fetch_add(1);
}

void CoreStandIn::RecordRaise(DWORD events) {
  std::lock_guard<std::mutex> lock(mutex_);
  raisedEvents_.push_back(events);
}

void DispatchInterrupts(PortContext* port) {
  if (port != nullptr) CoreStandIn::Of(port)->RunDispatch();
}

void RaiseCommEvents(PortContext* port, DWORD events) {
  if (port != nullptr) CoreStandIn::Of(port)->RecordRaise(events);
}
