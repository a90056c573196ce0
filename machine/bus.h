// One address space of the emulated machine (the I/O ports or the physical
// memory) with devices attached at address ranges. Reads nobody claims answer
// 0xFF, writes nobody claims are dropped; every access is recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>

#include "machine/access_recorder.h"
#include "machine/bus_access.h"
#include "machine/bus_device.h"
#include "machine/machine_lock.h"

namespace machine {

class Bus {
 public:
  static constexpr std::uint8_t kUnclaimedRead = 0xFF;

  // limit: one past the highest address (0 = the whole 64-bit space).
  Bus(BusSpace space, std::uint64_t limit, AccessRecorder& recorder);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  BusSpace Space() const { return space_; }

  // Refuses an empty range, one beyond the limit and one that overlaps a
  // range already attached. The device is not owned; it must stay alive
  // until detached.
  bool Attach(std::uint64_t base, std::uint64_t length, BusDevice* device);
  // Detaching waits for accesses to the range in progress, so the device may
  // be destroyed once this returns. A device must not attach or detach from
  // inside its own Read or Write.
  bool Detach(std::uint64_t base);
  void DetachAll(BusDevice* device);

  // True when a device is attached at the address (and answers its base).
  bool Claims(std::uint64_t address, std::uint64_t* base = nullptr) const;

  // One access each, forwarded to the device with the offset from its base.
  std::uint8_t Read(std::uint64_t address);
  void Write(std::uint64_t address, std::uint8_t value);

 private:
  struct Range {
    std::uint64_t length;
    BusDevice* device;
  };
  using Entry = std::pair<const std::uint64_t, Range>;
  // Expects rangesLock_ held (either way). Null when nothing is there.
  const Entry* Find(std::uint64_t address) const;
  // The same, trying the range found last first: a driver's accesses come
  // in runs on one device.
  const Entry* FindCached(std::uint64_t address) const {
    const Entry* last = lastFound_.load(std::memory_order_relaxed);
    if (last != nullptr && address - last->first < last->second.length) return last;
    return FindAndKeep(address);
  }
  const Entry* FindAndKeep(std::uint64_t address) const;

  const BusSpace space_;
  const std::uint64_t limit_;
  AccessRecorder& recorder_;
  // Held shared for the whole of each access (so the device call runs under
  // it), exclusively to attach and detach. Taken before the device's own
  // locks and before the interrupt controller's lock; the recorder's lock
  // comes after all of them.
  mutable MachineSharedMutex rangesLock_{LockRank::kBusRanges};
  std::map<std::uint64_t, Range> ranges_;  // by base; guarded by rangesLock_
  // The entry found last, or null. Written under a shared hold by any
  // accessing thread, cleared under the exclusive hold when ranges go: a map
  // entry stays where it is until erased, and no range attached later can
  // overlap it.
  mutable std::atomic<const Entry*> lastFound_{nullptr};
};

}  // namespace machine
