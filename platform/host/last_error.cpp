/*
 * Keeps the last error code apart for each fiber and each host thread: a fiber's sits in its own
 * local slot, a thread's in a thread_local, and both functions choose by the same test.
 */
#include <cstdint>

#include "machine/fibers.h"
#include "platform/kernel.h"

namespace kernel {
namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

// A fiber of the machine thread keeps its own.
void SetLastError(DWORD error) {
  if (machine::fibers::InFiber()) {
    machine::fibers::Local(machine::fibers::Slot::kLastError) =
        reinterpret_cast<void*>(static_cast<std::uintptr_t>(error));
    return;
  }
  lastError = error;
}

DWORD GetLastError() {
  if (machine::fibers::InFiber()) {
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(machine::fibers::Local(machine::fibers::Slot::kLastError)));
  }
  return lastError;
}

}  // namespace kernel
