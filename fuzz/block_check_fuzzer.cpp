// The installable handler's check of the block the driver hands it: any
// bytes are accepted or refused, never read past the block, and an accepted
// block's queues lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/shared_isr_block.h"
#include "isr/block_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 16384) return 0;
  // The first byte chooses whether the block names its own address, which
  // the check wants before it looks further.
  const bool ownAddress = data[0] & 1;
  ++data;
  --size;
  auto* block = static_cast<std::uint8_t*>(std::malloc(size));
  std::memcpy(block, data, size);
  if (ownAddress && size >= sizeof(SharedIsrBlock)) {
    const DWORD address = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(block));
    std::memcpy(block + offsetof(SharedIsrBlock, blockAddress), &address, sizeof address);
  }
  isr::AcceptedBlock accepted;
  const isr::BlockVerdict verdict = isr::CheckSharedBlock(block, static_cast<DWORD>(size), &accepted);
  if (verdict == isr::BlockVerdict::kAccepted) {
    const std::uint8_t* end = block + size;
    const auto* rxEntries = reinterpret_cast<const std::uint8_t*>(accepted.rxQueue) + sizeof(IsrQueue);
    const auto* txEntries = reinterpret_cast<const std::uint8_t*>(accepted.txQueue) + sizeof(IsrQueue);
    if (accepted.base != block || accepted.blockSize != size ||
        reinterpret_cast<const std::uint8_t*>(accepted.rxQueue) < block + sizeof(SharedIsrBlock) ||
        reinterpret_cast<const std::uint8_t*>(accepted.txQueue) < block + sizeof(SharedIsrBlock) ||
        rxEntries + 2 * std::uint64_t{accepted.rxEntryCount} > end ||
        txEntries + std::uint64_t{accepted.txEntryCount} > end) {
      __builtin_trap();
    }
  }
  if (isr::BlockVerdictName(verdict) == nullptr) __builtin_trap();
  std::free(block);
  return 0;
}
