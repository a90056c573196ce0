// Bounded waits on observable state. A test waits for what it can see (a
// count, a flag, a log entry) and fails when the bound passes; the bound only
// keeps a broken test from hanging and is never a measured duration.
//
// Two clocks: Eventually polls on the host's clock and sleeps with
// std::this_thread; EventuallyOnPlatform polls on the platform's tick count
// and sleeps through the platform, which a machine on virtual time sees (a
// test on virtual time must wait that way, machine/clock.h).
#pragma once

#include <chrono>
#include <thread>

#include "platform/kernel.h"

namespace test_support {

// A bound for waits that should end at once on a working system.
constexpr std::chrono::milliseconds kBound{10000};

template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds bound = kBound,
                std::chrono::microseconds step = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

template <typename Condition>
bool EventuallyOnPlatform(Condition condition, DWORD boundMs, DWORD stepMs = 2) {
  const DWORD start = kernel::GetTickCount();
  while (!condition()) {
    if (kernel::GetTickCount() - start >= boundMs) return false;  // modulo 2^32: safe across the wrap
    kernel::Sleep(stepMs);
  }
  return true;
}

}  // namespace test_support
