// Counts the platform calls that may block (a wait or a sleep with a
// non-zero time-out) per thread, so that a checking build can assert that an
// operation which must not block made none.
#pragma once

#include "platform/types.h"

namespace host {

// Called at the top of every waiting kernel service with its time-out.
void NoteBlockingCall(DWORD milliseconds);

// The calling thread's waits and sleeps with a non-zero time-out so far.
unsigned long BlockingCallsOfThisThread();

}  // namespace host
