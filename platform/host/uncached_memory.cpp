/*
 * Hands out page-aligned, zero-filled blocks from anonymous mappings and records each block's
 * length by its start address. Release takes only that address, so the record both validates it
 * and supplies the length for unmapping.
 */
#include <sys/mman.h>

#include <map>
#include <mutex>

#include "platform/host/resources.h"
#include "platform/kernel.h"

namespace kernel {
namespace {

constexpr DWORD kPageSize = 4096;

struct UncachedBlocks {
  std::mutex mutex;
  std::map<void*, std::size_t> lengths;  // guarded by mutex
};

// Allocated once and never destroyed, so blocks can still be released during process exit.
UncachedBlocks& Blocks() {
  static UncachedBlocks* const blocks = new UncachedBlocks;
  return *blocks;
}

}  // namespace

// Host memory has no cache attribute to change: an anonymous mapping gives the
// page alignment and the zero fill the platform's reserve-and-commit gives.
void* AllocateUncachedMemory(DWORD size) {
  if (size == 0) return nullptr;
  if (host::ShouldFailCreation(host::ResourceKind::UncachedMemory)) return nullptr;
  // Rounds up to whole pages: 1 gives 4096, 4097 gives 8192. Widening before the addition keeps
  // sizes near the DWORD limit from wrapping where size_t is 64 bits.
  const std::size_t length = (static_cast<std::size_t>(size) + kPageSize - 1) / kPageSize * kPageSize;
  void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  {
    UncachedBlocks& blocks = Blocks();
    std::lock_guard<std::mutex> lock(blocks.mutex);
    blocks.lengths.emplace(block, length);
  }
  host::CountCreated(host::ResourceKind::UncachedMemory);
  return block;
}

BOOL ReleaseUncachedMemory(void* block) {
  std::size_t length;
  {
    UncachedBlocks& blocks = Blocks();
    std::lock_guard<std::mutex> lock(blocks.mutex);
    auto found = blocks.lengths.find(block);
    if (found == blocks.lengths.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    length = found->second;
    // Erased before the unmapping: once unmapped, the address may be handed out again, and emplace
    // would keep a stale entry's length.
    blocks.lengths.erase(found);
  }
  munmap(block, length);
  host::CountReleased(host::ResourceKind::UncachedMemory);
  return TRUE;
}

DWORD GetPageSize() { return kPageSize; }

}  // namespace kernel
