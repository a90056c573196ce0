// Copies done by the kernel on our behalf (process_vm_readv/writev) are
// invisible to the sanitizers; these tell them about each copy, so that a
// race or an overflow through a caller-memory copy is still reported.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_read_range(void* address, unsigned long size);
extern "C" void __tsan_write_range(void* address, unsigned long size);
#endif

namespace host {

// Memory that is mapped but poisoned (freed, or a redzone) is a bug of the
// caller, not a bad pointer to fail quietly: touch it, so that the address
// sanitizer reports it with its history.
inline void CheckNotPoisoned(const void* address, std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  void* poisoned = __asan_region_is_poisoned(const_cast<void*>(address), size);
  if (poisoned != nullptr) (void)*static_cast<volatile const char*>(poisoned);
#else
  (void)address;
  (void)size;
#endif
}

inline void NoteCopy(void* target, const void* source, std::size_t size) {
#if defined(__SANITIZE_THREAD__)
  __tsan_read_range(const_cast<void*>(source), size);
  __tsan_write_range(target, size);
#else
  (void)target;
  (void)source;
  (void)size;
#endif
}

}  // namespace host
