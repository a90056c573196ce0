// Helpers for the kernel-service tests: threads running a lambda and bounded
// polling (the bound only keeps a broken test from hanging).
#pragma once

#include <functional>
#include <memory>

#include "platform/host/host_kernel.h"
#include "platform/kernel.h"
#include "tests/support/platform_wait.h"

namespace kernel_test {

constexpr DWORD kHangBoundMs = 10000;

// Runs body on a kernel thread; the body is destroyed also when the thread
// is terminated (forced unwinding).
inline HANDLE StartThread(std::function<DWORD()> body, DWORD flags = 0) {
  auto* owned = new std::function<DWORD()>(std::move(body));
  HANDLE thread = kernel::CreateThread(
      [](void* raw) -> DWORD {
        std::unique_ptr<std::function<DWORD()>> run(static_cast<std::function<DWORD()>*>(raw));
        return (*run)();
      },
      owned, flags);
  if (thread == nullptr) delete owned;
  return thread;
}

inline bool WaitUntil(const std::function<bool()>& condition) {
  return test_support::EventuallyOnPlatform(condition, kHangBoundMs, 1);
}

inline bool WaitForWaiters(HANDLE object, unsigned long count) {
  return WaitUntil([&] { return host::WaitingThreads(object) == count; });
}

// Waits for the thread's end and closes its handle.
inline bool JoinThread(HANDLE thread) {
  const bool ended = kernel::WaitForObject(thread, kHangBoundMs) == WAIT_OBJECT_0;
  kernel::CloseHandle(thread);
  return ended;
}

}  // namespace kernel_test
