#include "platform/host/blocking_calls.h"

namespace host {
namespace {

// Per host thread: a platform thread that becomes a fiber keeps its count
// only while it stays on one host thread between two readings, which holds
// for an operation that never reaches a wait point.
thread_local unsigned long blockingCalls = 0;

}  // namespace

void NoteBlockingCall(DWORD milliseconds) {
  if (milliseconds != 0) ++blockingCalls;
}

unsigned long BlockingCallsOfThisThread() { return blockingCalls; }

}  // namespace host
