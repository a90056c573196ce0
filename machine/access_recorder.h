// Counts every bus access per address (claimed or not) and, while tracing is
// on, keeps them in the order they completed, across both spaces.
//
// Counting takes no lock: each address has its own slot of atomic counters
// in a fixed open-addressed table (addresses beyond it, or at the top of the
// memory space, go to a locked overflow map). The trace takes mutex_ only
// while tracing is on.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "machine/bus_access.h"
#include "machine/machine_lock.h"
#include "machine/run_trace.h"

namespace machine {

class AccessRecorder {
 public:
  // Takes at most mutex_, a leaf lock: callable from inside any other lock.
  // Inline for the common access: an address seen before, in its first
  // slot, with no trace to keep.
  void Record(const BusAccess& access) {
    const std::uint64_t key = SlotKey(access.space, access.address);
    Slot& slot = slots_[Hash(key) % kSlots];
    if (key != 0 && slot.key.load(std::memory_order_acquire) == key && !tracing_.load(std::memory_order_acquire) &&
        !run_trace::detail::on.load(std::memory_order_relaxed)) {
      (access.write ? slot.writes : slot.reads).fetch_add(1, std::memory_order_relaxed);
      return;
    }
    RecordSlow(access);
  }

  AccessCounts CountsAt(BusSpace space, std::uint64_t address) const;
  AccessCounts TotalCounts(BusSpace space) const;
  void ResetCounts();

  // Starting a trace discards the previous one.
  void StartTrace();
  // Stops tracing and answers what was recorded since StartTrace.
  std::vector<BusAccess> StopTrace();
  // What has been recorded so far, tracing going on.
  std::vector<BusAccess> TraceSoFar() const;

 private:
  using Key = std::pair<BusSpace, std::uint64_t>;
  static constexpr std::size_t kSlots = 1024;  // a power of two

  struct alignas(32) Slot {
    std::atomic<std::uint64_t> key{0};  // 0 while free; else SlotKey
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> writes{0};
  };

  static constexpr std::uint64_t kSpaceBit = 1;
  // 0 when the address has no slot key (it is counted in the overflow).
  static std::uint64_t SlotKey(BusSpace space, std::uint64_t address) {
    if (address >> 62 != 0) return 0;
    return ((address << 1) | (space == BusSpace::Memory ? kSpaceBit : 0)) + 1;
  }
  static std::size_t Hash(std::uint64_t key) { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40); }
  void RecordSlow(const BusAccess& access);
  // Finds or claims the key's slot; null when the table is full.
  Slot* SlotFor(std::uint64_t key);
  const Slot* FindSlot(std::uint64_t key) const;
  void RecordOverflow(const BusAccess& access);

  std::array<Slot, kSlots> slots_;
  std::atomic<bool> tracing_{false};
  mutable MachineMutex mutex_{LockRank::kAccessRecorder};
  std::map<Key, AccessCounts> overflow_;  // guarded by mutex_
  std::vector<BusAccess> trace_;          // guarded by mutex_
};

}  // namespace machine
