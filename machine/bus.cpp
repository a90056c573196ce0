/*
 * Routes one-byte reads and writes to the device whose range holds the address, then hands each
 * access to the recorder. Attach keeps the ranges disjoint, which lets Find look at a single
 * candidate and lets the last entry found be reused. Accesses share rangesLock_, while changes to
 * the map take it exclusively.
 */
#include "machine/bus.h"

#include <mutex>

#include "machine/interrupt_controller.h"

namespace machine {

Bus::Bus(BusSpace space, std::uint64_t limit, AccessRecorder& recorder)
    : space_(space), limit_(limit), recorder_(recorder) {}

bool Bus::Attach(std::uint64_t base, std::uint64_t length, BusDevice* device) {
  if (device == nullptr || length == 0) return false;
  // The last address is inclusive, so a range may end at the very top of the space; only a real
  // wrap makes it smaller than base.
  const std::uint64_t last = base + (length - 1);
  if (last < base) return false;
  if (limit_ != 0 && last >= limit_) return false;
  std::unique_lock<MachineSharedMutex> hold(rangesLock_);
  auto next = ranges_.lower_bound(base);
  if (next != ranges_.end() && next->first <= last) return false;
  // As ranges are disjoint, only the nearest one below can reach base: with 0x3F8 attached for 8
  // bytes, its last address 0x3FF refuses a new base of 0x3FC.
  if (next != ranges_.begin()) {
    auto previous = std::prev(next);
    if (previous->first + (previous->second.length - 1) >= base) return false;
  }
  ranges_.emplace(base, Range{length, device});
  return true;
}

bool Bus::Detach(std::uint64_t base) {
  std::unique_lock<MachineSharedMutex> hold(rangesLock_);
  // The kept pointer would dangle after the erase; the exclusive hold stops any access from
  // storing it again in between.
  lastFound_.store(nullptr, std::memory_order_relaxed);
  return ranges_.erase(base) != 0;
}

void Bus::DetachAll(BusDevice* device) {
  std::unique_lock<MachineSharedMutex> hold(rangesLock_);
  lastFound_.store(nullptr, std::memory_order_relaxed);
  for (auto it = ranges_.begin(); it != ranges_.end();) {
    if (it->second.device == device) {
      it = ranges_.erase(it);
    } else {
      ++it;
    }
  }
}

const Bus::Entry* Bus::Find(std::uint64_t address) const {
  auto next = ranges_.upper_bound(address);
  if (next == ranges_.begin()) return nullptr;
  auto candidate = std::prev(next);
  // For a range of 8 at 0x3F8, address 0x3FF gives offset 7 and is found, while 0x400 gives 8 and
  // is not.
  if (address - candidate->first >= candidate->second.length) return nullptr;
  return &*candidate;
}

const Bus::Entry* Bus::FindAndKeep(std::uint64_t address) const {
  const Entry* found = Find(address);
  if (found != nullptr) lastFound_.store(found, std::memory_order_relaxed);
  return found;
}

bool Bus::Claims(std::uint64_t address, std::uint64_t* base) const {
  std::shared_lock<MachineSharedMutex> hold(rangesLock_);
  const auto* found = Find(address);
  if (found != nullptr && base != nullptr) *base = found->first;
  return found != nullptr;
}

std::uint8_t Bus::Read(std::uint64_t address) {
  InterruptController::AccessScope scope;
  std::uint8_t value = kUnclaimedRead;
  {
    std::shared_lock<MachineSharedMutex> hold(rangesLock_);
    if (const Entry* found = FindCached(address)) value = found->second.device->Read(address - found->first);
  }
  // Recorded once the range lock is released, with 0xFF as the value when no device answered.
  recorder_.Record(BusAccess{space_, address, value, false});
  return value;
}

void Bus::Write(std::uint64_t address, std::uint8_t value) {
  InterruptController::AccessScope scope;
  {
    std::shared_lock<MachineSharedMutex> hold(rangesLock_);
    if (const Entry* found = FindCached(address)) found->second.device->Write(address - found->first, value);
  }
  recorder_.Record(BusAccess{space_, address, value, true});
}

}  // namespace machine
