/*
 * Counted allocation over the C heap: each allocator asks ShouldFailCreation first and counts only
 * a block it really obtained, and each free counts one release. The Memory and Object counts are
 * separate, so a block must go back through the free function of its own pair.
 */
#include <cstdlib>

#include "platform/host/resources.h"
#include "platform/kernel.h"

namespace kernel {

// A zero-size request still answers a distinct block, so that null always
// means failure.
void* AllocateZeroedMemory(std::size_t size) {
  if (host::ShouldFailCreation(host::ResourceKind::Memory)) return nullptr;
  void* block = std::calloc(1, size == 0 ? 1 : size);
  if (block != nullptr) host::CountCreated(host::ResourceKind::Memory);
  return block;
}

void FreeMemory(void* block) {
  if (block == nullptr) return;
  std::free(block);
  host::CountReleased(host::ResourceKind::Memory);
}

void* AllocateObjectStorage(std::size_t size) {
  if (host::ShouldFailCreation(host::ResourceKind::Object)) return nullptr;
  // Unlike AllocateZeroedMemory, the contents are left uninitialised.
  void* storage = std::malloc(size == 0 ? 1 : size);
  if (storage != nullptr) host::CountCreated(host::ResourceKind::Object);
  return storage;
}

void FreeObjectStorage(void* storage) {
  if (storage == nullptr) return;
  std::free(storage);
  host::CountReleased(host::ResourceKind::Object);
}

}  // namespace kernel
