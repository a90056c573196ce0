#include <atomic>
#include <chrono>

#include "platform/host/host_kernel.h"
#include "platform/kernel.h"

namespace {

// Added to the milliseconds since the first use; modulo 2^32 like the count.
std::atomic<DWORD> tickOffset{0};

DWORD MillisecondsSinceStart() {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

namespace host {

void SetTickCountStart(DWORD now) { tickOffset.store(now - MillisecondsSinceStart()); }

}  // namespace host

namespace kernel {

DWORD GetTickCount() { return MillisecondsSinceStart() + tickOffset.load(); }

}  // namespace kernel
