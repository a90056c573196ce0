// Whether another thread of this process sleeps in the kernel: observable
// state for a test that must know a thread has blocked (on a lock, an event,
// a wait for another thread) before it lets the blocking condition go.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "tests/support/proc_file.h"
#include "tests/support/wait.h"

namespace test_support {

// The calling thread's id as the kernel names it.
inline long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

// The thread's state letter in /proc: 'S' while it sleeps in the kernel.
inline char ThreadState(long tid) {
  const std::string text = ReadProcFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Waits (bounded) until the thread `tid` sleeps in the kernel.
inline bool EventuallyAsleep(long tid, std::chrono::milliseconds bound = kBound) {
  return Eventually([tid] { return tid != 0 && ThreadState(tid) == 'S'; }, bound);
}

// The same for a thread that stores its own id (CurrentThreadId) once it runs.
inline bool EventuallyAsleep(const std::atomic<long>& tid, std::chrono::milliseconds bound = kBound) {
  return Eventually([&tid] { return tid.load() != 0 && ThreadState(tid.load()) == 'S'; }, bound);
}

}  // namespace test_support
