#include <atomic>
#include <chrono>

#include "machine/clock.h"
#include "platform/host/host_kernel.h"
#include "platform/kernel.h"

namespace {

// Added to the milliseconds since the first use; modulo 2^32 like the count.
// The machine's clock, so that virtual time moves the count too.
std::atomic<DWORD> tickOffset{0};

// Counted from the clock's epoch, so that the count's milliseconds begin
// where the clock's do (a virtual period starts at a whole second).
DWORD MillisecondsSinceStart() {
  const auto elapsed = machine::MachineClock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

namespace host {

void SetTickCountStart(DWORD now) { tickOffset.store(now - MillisecondsSinceStart()); }

}  // namespace host

namespace kernel {

DWORD GetTickCount() { return MillisecondsSinceStart() + tickOffset.load(); }

}  // namespace kernel
