/*
 * Guards the device manager's access to caller memory in two ways. Read and write buffers are
 * probed in place and then handed to the driver directly, while control request buffers are copied
 * into a vector and back. Only the result-word store sets the last error here; after a failed
 * probe or copy the device manager sets it.
 */
#include "devmgr/caller_buffers.h"

#include <cstdint>

#include "devmgr/device_manager.h"
#include "platform/kernel.h"

namespace devmgr {

namespace {

// Every page from the buffer's first byte to its last, by its first byte
// within the buffer.
template <class Probe>
bool ProbePages(std::uintptr_t start, DWORD length, Probe probe) {
  const std::uintptr_t page = kernel::GetPageSize();
  const std::uintptr_t last = start + length - 1;
  if (last < start) return false;  // wraps the address space
  // Each step goes to the start of the next page. With 4096-byte pages, start 4090 and length 10,
  // last is 4099 and the probes fall on 4090 and 4096. Testing for the last page before stepping
  // keeps the address from wrapping at the top of the address space.
  for (std::uintptr_t at = start;; at = (at / page + 1) * page) {
    if (!probe(at)) return false;
    if (at / page == last / page) return true;
  }
}

}  // namespace

bool MarshalledBuffer::CopyIn(const void* caller, DWORD size) {
  // Emptied first, so a null or oversized buffer leaves nothing from an earlier copy.
  bytes.clear();
  if (caller == nullptr || size == 0) return true;
  if (size > kMaxMarshalledBytes) return false;
  bytes.resize(size);
  return kernel::GuardedRead(bytes.data(), caller, size) != FALSE;
}

bool MarshalledBuffer::CopyOut(void* caller) const {
  if (caller == nullptr || bytes.empty()) return true;
  return kernel::GuardedWrite(caller, bytes.data(), static_cast<DWORD>(bytes.size())) != FALSE;
}

bool CallerBufferReadable(const void* buffer, DWORD length) {
  return ProbePages(reinterpret_cast<std::uintptr_t>(buffer), length, [](std::uintptr_t at) {
    BYTE value;
    return kernel::GuardedRead(&value, reinterpret_cast<const void*>(at), 1) != FALSE;
  });
}

bool CallerBufferWritable(void* buffer, DWORD length) {
  return ProbePages(reinterpret_cast<std::uintptr_t>(buffer), length, [](std::uintptr_t at) {
    BYTE value;
    void* target = reinterpret_cast<void*>(at);
    return kernel::GuardedRead(&value, target, 1) != FALSE && kernel::GuardedWrite(target, &value, 1) != FALSE;
  });
}

bool StoreCallerWord(DWORD* target, DWORD value) {
  if (target == nullptr) return true;
  if (kernel::GuardedWrite(target, &value, sizeof(value))) return true;
  kernel::SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

}  // namespace devmgr
