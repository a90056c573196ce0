#include "platform/host/blocking_calls.h"

#include <cstdint>

#include "machine/fibers.h"

namespace host {
namespace {

// Per platform thread: a fiber of the machine thread keeps its own count, so
// that the waits of the fibers that ran while it waited for a lock are not
// taken for its own.
thread_local unsigned long hostThreadCalls = 0;

}  // namespace

void NoteBlockingCall(DWORD milliseconds) {
  if (milliseconds == 0) return;
  if (machine::fibers::InFiber()) {
    void*& slot = machine::fibers::Local(machine::fibers::Slot::kBlockingCalls);
    slot = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(slot) + 1);
    return;
  }
  ++hostThreadCalls;
}

unsigned long BlockingCallsOfThisThread() {
  if (machine::fibers::InFiber()) {
    return static_cast<unsigned long>(
        reinterpret_cast<std::uintptr_t>(machine::fibers::Local(machine::fibers::Slot::kBlockingCalls)));
  }
  return hostThreadCalls;
}

}  // namespace host
