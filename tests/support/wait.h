// Bounded waits on observable state. A test waits for what it can see (a
// count, a flag, a log entry) and fails when the bound passes; the bound only
// keeps a broken test from hanging and is never a measured duration.
//
// Eventually polls on the host's clock and sleeps with std::this_thread;
// platform_wait.h has the wait through the platform's services.
#pragma once

#include <chrono>
#include <thread>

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

}  // namespace test_support
