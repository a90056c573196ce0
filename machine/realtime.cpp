/*
 * Moves threads between the host's FIFO and normal classes, as long as one process-wide switch
 * allows it. The switch only ever goes off: by environment, build, request or the host's first
 * refusal to raise a thread. Each entry point that depends on it runs Decide first, so the
 * environment is read once, before any thread is changed.
 */
#include "machine/realtime.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "machine/machine_log.h"

// The thread sanitizer serialises threads on spin locks of its own, on
// which a real-time thread could starve the thread it waits for; the
// address sanitizer only slows threads down, and keeps real time.
#if defined(__SANITIZE_THREAD__)
#define MACHINE_THREAD_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MACHINE_THREAD_SANITIZER_BUILD 1
#endif
#endif

namespace machine::realtime {
namespace {

constexpr const char* kConsequence =
    "interrupt work runs in the normal class, so a busy host can delay it longer and paced lines then stand still "
    "longer while they wait for it";

std::atomic<bool> switchedOff{false};
std::once_flag decided;

void SwitchOff(const std::string& why) {
  // Only the first reason is logged; later ones find the flag already set.
  if (switchedOff.exchange(true)) return;
  LogLine("real-time scheduling off (" + why + "): " + kConsequence);
}

void Decide() {
  std::call_once(decided, [] {
    const char* wanted = std::getenv("COMPORT_NO_REALTIME");
    // Unset, empty and "0" leave real time on; any other value turns it off.
    if (wanted != nullptr && *wanted != '\0' && std::strcmp(wanted, "0") != 0) SwitchOff("COMPORT_NO_REALTIME");
#ifdef MACHINE_THREAD_SANITIZER_BUILD
    SwitchOff("thread-sanitizer build");
#endif
  });
}

void Apply(pthread_t thread, int fifoPriority) {
  if (!RealtimeEnabled()) return;
  sched_param param{};
  param.sched_priority = fifoPriority;
  // SCHED_OTHER requires priority 0, which is just what FifoPriorityFor gives for the application
  // band.
  const int policy = fifoPriority > 0 ? SCHED_FIFO : SCHED_OTHER;
  const int failed = pthread_setschedparam(thread, policy, &param);
  if (failed == 0) return;
  if (fifoPriority > 0) SwitchOff(std::string("the host refused it: ") + std::strerror(failed));
}

}  // namespace

int FifoPriorityFor(int platformPriority) {
  if (platformPriority < 0) platformPriority = 0;
  if (platformPriority >= kApplicationBand) return 0;
  constexpr int kTop = kInterruptWorkPriority - 1;
  constexpr int kBottom = 2;
  // Linear from 89 down to 2: priority 0 gives 89, 100 gives 2 + 147 * 87 / 247 = 53, and 247
  // gives 2. Rounding can merge neighbours but never reverses them.
  return kBottom + (kApplicationBand - 1 - platformPriority) * (kTop - kBottom) / (kApplicationBand - 1);
}

void DisableRealtime() {
  Decide();
  SwitchOff("asked for");
}

bool RealtimeEnabled() {
  Decide();
  return !switchedOff.load();
}

void EnterInterruptWork() { Apply(pthread_self(), kInterruptWorkPriority); }

void ApplyPlatformPriority(pthread_t thread, int platformPriority) {
  Apply(thread, FifoPriorityFor(platformPriority));
}

}  // namespace machine::realtime
