// The address range that mapped device memory is handed out from, and the
// table of mappings in it.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/host/devkit_hooks.h"
#include "platform/host/devkit_internal.h"

namespace host {
namespace {

// Bounds all live mappings together: with 4 KiB pages this is 16384 pages, and even a one-byte
// mapping takes two of them.
constexpr std::uintptr_t kRangeBytes = std::uintptr_t{64} << 20;

struct Mapping {
  std::uintptr_t firstPage;  // of the pages taken in the range
  std::uintptr_t pages;      // including one guard page after the mapping
  std::uintptr_t address;    // handed out
  DWORD length;
  ULONGLONG physical;
  bool isStatic;
};

class MappingRange {
 public:
  MappingRange() {
    pageBytes_ = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // PROT_NONE with MAP_NORESERVE claims addresses only; no memory stands behind them, so
    // accesses must go through ResolveMapping.
    void* base = mmap(nullptr, kRangeBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
    // Without MAP_32BIT room the addresses are still inaccessible, only wider.
    if (base == MAP_FAILED) base = mmap(nullptr, kRangeBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // A base of 0 records that both reservations failed, and Add then refuses every request.
    base_ = base == MAP_FAILED ? 0 : reinterpret_cast<std::uintptr_t>(base);
  }

  // Expect lock held.
  void* Add(ULONGLONG physical, DWORD length, bool isStatic) {
    if (base_ == 0 || length == 0) return nullptr;
    // The offset within the page is kept, so the address handed out has the same low bits as the
    // physical one.
    const std::uintptr_t offset = static_cast<std::uintptr_t>(physical % pageBytes_);
    // Rounds up to whole pages, then adds the guard page. With 4096-byte pages, offset 0x10 and
    // length 0x20 give 4143 / 4096 = 1, plus 1, so 2 pages.
    const std::uintptr_t pages = (offset + length + pageBytes_ - 1) / pageBytes_ + 1;
    const std::uintptr_t totalPages = kRangeBytes / pageBytes_;
    std::uintptr_t candidate = 0;
    // First fit over entries in page order. With pages 0-1 and 4-5 taken, a request for 2 pages
    // moves the candidate to 2 and stops there, since 4 >= 2 + 2.
    for (const auto& entry : byAddress) {
      if (entry.second.firstPage >= candidate + pages) break;
      candidate = entry.second.firstPage + entry.second.pages;
    }
    if (candidate + pages > totalPages) return nullptr;
    const std::uintptr_t address = base_ + candidate * pageBytes_ + offset;
    byAddress.emplace(address, Mapping{candidate, pages, address, length, physical, isStatic});
    return reinterpret_cast<void*>(address);
  }

  // Expects lock held.
  const Mapping* Containing(std::uintptr_t address) const {
    // The entry before the first one starting past the address is the only one that can hold it.
    // The result points into the map, so it is valid only while the lock is held.
    auto next = byAddress.upper_bound(address);
    if (next == byAddress.begin()) return nullptr;
    const Mapping& candidate = std::prev(next)->second;
    return address - candidate.address < candidate.length ? &candidate : nullptr;
  }

  std::mutex lock;  // taken alone, never across a bus access
  std::map<std::uintptr_t, Mapping> byAddress;  // guarded by lock; ordered by address, so by page too
  std::map<std::pair<ULONGLONG, DWORD>, void*> statics;  // guarded by lock

 private:
  std::uintptr_t pageBytes_;
  std::uintptr_t base_;
};

// Never destroyed, so threads still running at process exit can use it.
MappingRange& Range() {
  static auto* range = new MappingRange;
  return *range;
}

std::atomic<std::uint64_t> strayAccesses{0};

}  // namespace

void* ReserveMapping(ULONGLONG physical, DWORD length) {
  MappingRange& range = Range();
  std::lock_guard<std::mutex> hold(range.lock);
  return range.Add(physical, length, false);
}

void* StaticMapping(ULONGLONG physical, DWORD length) {
  MappingRange& range = Range();
  std::lock_guard<std::mutex> hold(range.lock);
  // The key includes the length, so the same physical address with another length gets its own
  // mapping. A failed attempt is not recorded and may be retried.
  auto found = range.statics.find({physical, length});
  if (found != range.statics.end()) return found->second;
  void* address = range.Add(physical, length, true);
  if (address != nullptr) range.statics.emplace(std::make_pair(physical, length), address);
  return address;
}

bool ReleaseMapping(void* address) {
  MappingRange& range = Range();
  std::lock_guard<std::mutex> hold(range.lock);
  auto found = range.byAddress.find(reinterpret_cast<std::uintptr_t>(address));
  if (found == range.byAddress.end() || found->second.isStatic) return false;
  // Only the table entry goes; the pages stay reserved and a later mapping may be given the same
  // address.
  range.byAddress.erase(found);
  return true;
}

// Leaves *physical untouched on failure.
bool ResolveMapping(std::uintptr_t address, ULONGLONG* physical) {
  MappingRange& range = Range();
  std::lock_guard<std::mutex> hold(range.lock);
  const Mapping* mapping = range.Containing(address);
  if (mapping == nullptr) return false;
  *physical = mapping->physical + (address - mapping->address);
  return true;
}

void CountStrayAccess() { strayAccesses.fetch_add(1); }
std::uint64_t StrayRegisterAccesses() { return strayAccesses.load(); }
// Clears the count only; live and static mappings survive a reset.
void ResetMappingHooks() { strayAccesses.store(0); }

bool PhysicalAddressOf(const volatile void* address, ULONGLONG* physical) {
  if (physical == nullptr) return false;
  return ResolveMapping(reinterpret_cast<std::uintptr_t>(address), physical);
}

void ResetDevkitHooks() {
  ResetBusPowerHooks();
  ResetArbiterHooks();
  ResetMappingHooks();
}

}  // namespace host
