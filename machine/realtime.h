// Scheduling classes of the machine's threads. The platform's priorities
// (0 most urgent ... 255) map to the host's real-time FIFO class for the
// threads that do interrupt work: the model's timer thread and the interrupt
// controller's delivery thread above all, then each platform thread by its
// priority, a more urgent priority never below a less urgent one. The
// platform's application band (248..255, the default 251 among them) stays
// in the normal class, as do threads the platform did not create.
//
// When the process may not use the real-time class (no root, no
// CAP_SYS_NICE, RLIMIT_RTPRIO 0), when COMPORT_NO_REALTIME=1 is set, when
// DisableRealtime was called, or in the thread-sanitizer build, every thread
// runs in the normal class and one log line says so. The thread sanitizer
// takes internal spin locks, on which a real-time thread can starve the very
// thread it waits for.
//
// No thread of the real-time class may spin or poll: each of them waits
// blocking, with a bound.
#pragma once

#include <pthread.h>

namespace machine::realtime {

// Host FIFO priority of the model's timer and the controller's delivery.
constexpr int kInterruptWorkPriority = 90;
// Platform priorities at or beyond this one stay in the normal class.
constexpr int kApplicationBand = 248;

// The host FIFO priority (1..89) for a platform priority, or 0 for the
// normal class. Does not look at whether real time is allowed.
int FifoPriorityFor(int platformPriority);

// Turns real time off for the rest of the process (comhost --no-realtime).
// Call before the machine starts; threads already raised keep their class.
void DisableRealtime();
// False once refused, switched off or in the thread-sanitizer build.
bool RealtimeEnabled();

// Puts the calling thread at kInterruptWorkPriority (if enabled).
void EnterInterruptWork();
// Gives a platform thread the class and priority its platform priority maps
// to (if enabled). A refusal switches real time off for the process.
void ApplyPlatformPriority(pthread_t thread, int platformPriority);

}  // namespace machine::realtime
