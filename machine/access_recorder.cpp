/*
 * Tallies reads and writes per bus address and, on request, keeps the accesses themselves in
 * sequence. An access that the inline Record cannot settle comes to RecordSlow, which counts it in
 * an atomic slot or, failing that, in the overflow map, and then appends it to a running trace.
 * The queries add both stores together. Slot keys outlive a reset of the counts, and the lookups
 * depend on that.
 */
#include "machine/access_recorder.h"

#include "machine/run_trace.h"

namespace machine {

std::ostream& operator<<(std::ostream& out, const BusAccess& access) {
  out << (access.space == BusSpace::Io ? "io " : "mem ") << (access.write ? "write " : "read ") << std::hex
      << "0x" << access.address << " = 0x" << static_cast<unsigned>(access.value) << std::dec;
  return out;
}

// Probes linearly from the hash and claims the first free slot. When another thread wins that
// slot, the failed exchange loads the winner's key into seen, so the next test still recognises a
// slot just claimed for this same key.
AccessRecorder::Slot* AccessRecorder::SlotFor(std::uint64_t key) {
  std::size_t index = Hash(key);
  for (std::size_t probe = 0; probe < kSlots; ++probe, ++index) {
    Slot& slot = slots_[index % kSlots];
    std::uint64_t seen = slot.key.load(std::memory_order_acquire);
    if (seen == 0 && slot.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) return &slot;
    if (seen == key) return &slot;
  }
  return nullptr;
}

const AccessRecorder::Slot* AccessRecorder::FindSlot(std::uint64_t key) const {
  std::size_t index = Hash(key);
  for (std::size_t probe = 0; probe < kSlots; ++probe, ++index) {
    const Slot& slot = slots_[index % kSlots];
    const std::uint64_t seen = slot.key.load(std::memory_order_acquire);
    if (seen == key) return &slot;
    // A free slot ends the search: keys are not removed, so SlotFor would have claimed this one
    // before probing further.
    if (seen == 0) return nullptr;
  }
  return nullptr;
}

void AccessRecorder::RecordOverflow(const BusAccess& access) {
  std::lock_guard<MachineMutex> hold(mutex_);
  AccessCounts& at = overflow_[Key{access.space, access.address}];
  ++(access.write ? at.writes : at.reads);
}

void AccessRecorder::RecordSlow(const BusAccess& access) {
  run_trace::RecordAccess(access);
  const std::uint64_t key = SlotKey(access.space, access.address);
  Slot* slot = key == 0 ? nullptr : SlotFor(key);
  if (slot != nullptr) {
    (access.write ? slot->writes : slot->reads).fetch_add(1, std::memory_order_relaxed);
  } else {
    RecordOverflow(access);
  }
  if (!tracing_.load(std::memory_order_acquire)) return;
  std::lock_guard<MachineMutex> hold(mutex_);
  // Tested again under the lock, because StopTrace may have taken the trace since the first test,
  // and the access would then land in the emptied vector.
  if (tracing_.load(std::memory_order_relaxed)) trace_.push_back(access);
}

AccessCounts AccessRecorder::CountsAt(BusSpace space, std::uint64_t address) const {
  AccessCounts counts;
  const std::uint64_t key = SlotKey(space, address);
  if (const Slot* slot = key == 0 ? nullptr : FindSlot(key)) {
    counts.reads = slot->reads.load(std::memory_order_relaxed);
    counts.writes = slot->writes.load(std::memory_order_relaxed);
  }
  std::lock_guard<MachineMutex> hold(mutex_);
  auto found = overflow_.find(Key{space, address});
  if (found != overflow_.end()) {
    counts.reads += found->second.reads;
    counts.writes += found->second.writes;
  }
  return counts;
}

AccessCounts AccessRecorder::TotalCounts(BusSpace space) const {
  AccessCounts total;
  const std::uint64_t spaceBit = space == BusSpace::Memory ? kSpaceBit : 0;
  for (const Slot& slot : slots_) {
    const std::uint64_t key = slot.key.load(std::memory_order_acquire);
    // Undoes SlotKey to find the space: port 0x3F8 has key 0x7F1, and 0x7F0 has the low bit clear;
    // memory address 0x3F8 has key 0x7F2, and 0x7F1 has it set.
    if (key == 0 || ((key - 1) & kSpaceBit) != spaceBit) continue;
    total.reads += slot.reads.load(std::memory_order_relaxed);
    total.writes += slot.writes.load(std::memory_order_relaxed);
  }
  std::lock_guard<MachineMutex> hold(mutex_);
  for (const auto& [at, counts] : overflow_) {
    if (at.first != space) continue;
    total.reads += counts.reads;
    total.writes += counts.writes;
  }
  return total;
}

void AccessRecorder::ResetCounts() {
  // Only the counts go to zero. Freeing a key in the middle of a probe chain would hide the slots
  // behind it from FindSlot.
  for (Slot& slot : slots_) {
    slot.reads.store(0, std::memory_order_relaxed);
    slot.writes.store(0, std::memory_order_relaxed);
  }
  std::lock_guard<MachineMutex> hold(mutex_);
  overflow_.clear();
}

void AccessRecorder::StartTrace() {
  std::lock_guard<MachineMutex> hold(mutex_);
  trace_.clear();
  tracing_.store(true, std::memory_order_release);
}

std::vector<BusAccess> AccessRecorder::StopTrace() {
  std::lock_guard<MachineMutex> hold(mutex_);
  tracing_.store(false, std::memory_order_release);
  std::vector<BusAccess> taken;
  taken.swap(trace_);
  return taken;
}

std::vector<BusAccess> AccessRecorder::TraceSoFar() const {
  std::lock_guard<MachineMutex> hold(mutex_);
  return trace_;
}

}  // namespace machine
