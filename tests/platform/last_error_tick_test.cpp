/*
 * Checks that the last-error value belongs to the calling thread, and that the tick counter starts
 * at a chosen value, wraps at 32 bits and does not run backwards.
 */
#include <gtest/gtest.h>

#include "kernel_test_support.h"

namespace {

using kernel_test::JoinThread;
using kernel_test::StartThread;
using kernel_test::WaitUntil;

TEST(LastError, IsPerThread) {
  kernel::SetLastError(ERROR_INVALID_ACCESS);
  // Starts at 1 so that the expected 0 can only come from the new thread's own GetLastError.
  DWORD seenByOther = 1;
  HANDLE other = StartThread([&] {
    seenByOther = kernel::GetLastError();
    kernel::SetLastError(ERROR_OPEN_FAILED);
    return DWORD{0};
  });
  ASSERT_TRUE(JoinThread(other));
  EXPECT_EQ(seenByOther, 0u);
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_ACCESS);
}

TEST(TickCount, StartsWhereTheHostSaysAndWrapsModulo2To32) {
  // This is 128 ms before the wrap, so the polling below ends quickly.
  host::SetTickCountStart(0xFFFFFF80u);
  const DWORD before = kernel::GetTickCount();
  ASSERT_GE(before, 0xFFFFFF80u);
  ASSERT_TRUE(WaitUntil([&] { return kernel::GetTickCount() < before; }));
  const DWORD after = kernel::GetTickCount();
  // Elapsed time computed in 32-bit arithmetic stays small across the wrap.
  const DWORD elapsed = after - before;
  EXPECT_GE(elapsed, 1u);
  EXPECT_LT(elapsed, 60000u);
}

TEST(TickCount, NeverRunsBackwards) {
  // Keeps the wrap far away, since a later count would compare as smaller across it.
  host::SetTickCountStart(1000);
  DWORD last = kernel::GetTickCount();
  for (int i = 0; i < 1000; ++i) {
    const DWORD now = kernel::GetTickCount();
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
