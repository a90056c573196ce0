/*
 * Keeps two arrays of atomics indexed by resource kind: how many resources are live, and how many
 * creations remain until an injected failure. A creator asks ShouldFailCreation first and counts
 * the resource only once it exists, so a failed attempt uses up the countdown without changing the
 * live count. No lock is involved; each counter is updated atomically by itself.
 */
#include "platform/host/resources.h"

#include <array>
#include <atomic>
#include <cstddef>

namespace host {
namespace {

// Relies on kCount staying the last enumerator, with the others numbered from zero.
constexpr std::size_t kKinds = static_cast<std::size_t>(ResourceKind::kCount);

std::array<std::atomic<long>, kKinds> liveCounts{};
// Creations of the kind still to go before the one that fails; 0 = none armed.
std::array<std::atomic<unsigned>, kKinds> failCountdowns{};

std::size_t IndexOf(ResourceKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

const char* ResourceKindName(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::Memory: return "Memory";
    case ResourceKind::Object: return "Object";
    case ResourceKind::Event: return "Event";
    case ResourceKind::Thread: return "Thread";
    case ResourceKind::Key: return "Key";
    case ResourceKind::BusHandle: return "BusHandle";
    case ResourceKind::Mapping: return "Mapping";
    case ResourceKind::Handler: return "Handler";
    case ResourceKind::Arbiter: return "Arbiter";
    case ResourceKind::UncachedMemory: return "UncachedMemory";
    case ResourceKind::Claim: return "Claim";
    case ResourceKind::CallerBuffer: return "CallerBuffer";
    case ResourceKind::Lock: return "Lock";
    case ResourceKind::kCount: break;
  }
  return "?";
}

bool ShouldFailCreation(ResourceKind kind) {
  // kCount would index one past the end of the arrays, so it is turned away here and in the
  // functions below.
  if (kind == ResourceKind::kCount) return false;
  std::atomic<unsigned>& countdown = failCountdowns[IndexOf(kind)];
  unsigned remaining = countdown.load();
  // A failed exchange reloads remaining, and a successful one leaves the old value in it, so just
  // one caller sees the step from 1 to 0. Armed with 3, the calls take 3 to 2, 2 to 1 and 1 to 0;
  // the third answers true, and later ones find 0 and answer false.
  while (remaining != 0) {
    if (countdown.compare_exchange_weak(remaining, remaining - 1)) return remaining == 1;
  }
  return false;
}

void CountCreated(ResourceKind kind) {
  if (kind == ResourceKind::kCount) return;
  liveCounts[IndexOf(kind)].fetch_add(1);
}

void CountReleased(ResourceKind kind) {
  if (kind == ResourceKind::kCount) return;
  liveCounts[IndexOf(kind)].fetch_sub(1);
}

long LiveResources(ResourceKind kind) {
  if (kind == ResourceKind::kCount) return 0;
  return liveCounts[IndexOf(kind)].load();
}

long TotalLiveResources() {
  long total = 0;
  // The counts are read one after another, so the sum is exact only while no other thread creates
  // or releases.
  for (const std::atomic<long>& count : liveCounts) total += count.load();
  return total;
}

void FailNthCreation(ResourceKind kind, unsigned n) {
  if (kind == ResourceKind::kCount) return;
  failCountdowns[IndexOf(kind)].store(n);
}

void ClearFailureInjection() {
  for (std::atomic<unsigned>& countdown : failCountdowns) countdown.store(0);
}

}  // namespace host
