// A bounded wait through the platform: it polls on the platform's tick count
// and sleeps through the platform, which a machine on virtual time sees (a
// test on virtual time must wait that way, machine/clock.h). The bound only
// keeps a broken test from hanging.
#pragma once

#include "platform/kernel.h"

namespace test_support {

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
