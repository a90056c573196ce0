/*
 * Folds each recorded event into a running hash and count, and stores the event itself only when
 * asked to. Start resets the one shared trace and then raises the flag that the inline recorders
 * test; Stop lowers it and hands over the result. One mutex guards the trace, so events are hashed
 * in the order they get the lock.
 */
#include "machine/run_trace.h"

#include <cstdio>
#include <mutex>

#include "machine/clock.h"

namespace machine::run_trace {
namespace detail {
std::atomic<bool> on{false};
}

namespace {

struct Trace {
  std::mutex mutex;
  MachineClock::time_point start;  // all guarded by mutex
  bool keep = false;
  std::uint64_t hash = 0;
  std::uint64_t count = 0;
  std::vector<Entry> entries;
};

Trace& TheTrace() {
  static Trace* const trace = new Trace;
  return *trace;
}

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// Takes the low byte first by shifting, so the result does not depend on the host's byte order:
// 0x0102 goes in as 02, 01 and six zeros.
void Mix(std::uint64_t* hash, std::uint64_t word) {
  for (int i = 0; i < 8; ++i) {
    *hash ^= (word >> (8 * i)) & 0xFF;
    *hash *= kFnvPrime;
  }
}

}  // namespace

void Start(bool keep) {
  Trace& trace = TheTrace();
  std::lock_guard<std::mutex> hold(trace.mutex);
  trace.start = MachineClock::now();
  trace.keep = keep;
  trace.hash = kFnvOffset;
  trace.count = 0;
  trace.entries.clear();
  detail::on.store(true);
}

Summary Stop(std::vector<Entry>* entries) {
  Trace& trace = TheTrace();
  std::lock_guard<std::mutex> hold(trace.mutex);
  detail::on.store(false);
  if (entries != nullptr) *entries = std::move(trace.entries);
  trace.entries.clear();
  return Summary{trace.hash, trace.count};
}

void detail::Add(Kind kind, std::uint64_t address, std::uint32_t value) {
  Trace& trace = TheTrace();
  const auto now = MachineClock::now();
  std::lock_guard<std::mutex> hold(trace.mutex);
  // The caller tested the flag without the lock, and Stop may have run since; adding now would
  // change a finished trace.
  if (!on.load(std::memory_order_relaxed)) return;
  const Entry entry{std::chrono::duration_cast<std::chrono::nanoseconds>(now - trace.start).count(), kind, address,
                    value};
  Mix(&trace.hash, static_cast<std::uint64_t>(entry.nanoseconds));
  Mix(&trace.hash, static_cast<std::uint64_t>(entry.kind));
  Mix(&trace.hash, entry.address);
  Mix(&trace.hash, entry.value);
  ++trace.count;
  if (trace.keep) trace.entries.push_back(entry);
}

std::string Describe(const Entry& entry) {
  // Indexed by Kind, so the names must keep the enum's order.
  static const char* const kKinds[] = {"read", "write", "interrupt", "call"};
  char text[96];
  std::snprintf(text, sizeof text, "%12.3f us %-9s %#llx %#x", entry.nanoseconds / 1000.0,
                kKinds[static_cast<int>(entry.kind)], static_cast<unsigned long long>(entry.address), entry.value);
  return text;
}

}  // namespace machine::run_trace
