// Copies to and from caller memory go through the kernel (process_vm_readv /
// process_vm_writev on our own process), which reports unmapped or read-only
// memory as a failed copy instead of a fault. A pointer check could not tell a
// stale or read-only pointer from a good one; catching the fault signal would
// have to share the signal with the sanitizers' own handlers.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/host/resources.h"
#include "platform/host/sanitizer_notes.h"
#include "platform/kernel.h"

namespace kernel {
namespace {

enum class Direction { IntoProcess, OutOfProcess };

// `remote` is the side that may be bad; both sides are checked by the kernel.
bool GuardedCopy(void* local, void* remote, DWORD count, Direction direction) {
  // Not cached: a forked child (a death test, say) must copy within itself.
  const pid_t self = getpid();
  std::size_t done = 0;
  while (done < count) {
    iovec localPart{static_cast<std::uint8_t*>(local) + done, count - done};
    iovec remotePart{static_cast<std::uint8_t*>(remote) + done, count - done};
    const ssize_t moved = direction == Direction::OutOfProcess
                              ? process_vm_writev(self, &localPart, 1, &remotePart, 1, 0)
                              : process_vm_readv(self, &localPart, 1, &remotePart, 1, 0);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return false;
    done += static_cast<std::size_t>(moved);
  }
  // Only memory the copy has proved mapped is handed to the sanitizers.
  host::CheckNotPoisoned(local, count);
  host::CheckNotPoisoned(remote, count);
  if (direction == Direction::OutOfProcess) {
    host::NoteCopy(remote, local, count);
  } else {
    host::NoteCopy(local, remote, count);
  }
  return true;
}

}  // namespace

BOOL CopyToCallerBuffer(void* target, const void* source, DWORD count) {
  return GuardedWrite(target, source, count);
}

BOOL GuardedRead(void* target, const void* callerSource, DWORD count) {
  if (count == 0) return TRUE;
  return GuardedCopy(target, const_cast<void*>(callerSource), count, Direction::IntoProcess) ? TRUE : FALSE;
}

BOOL GuardedWrite(void* callerTarget, const void* source, DWORD count) {
  if (count == 0) return TRUE;
  return GuardedCopy(const_cast<void*>(source), callerTarget, count, Direction::OutOfProcess) ? TRUE : FALSE;
}

// Caller and driver share one address space on this host, so the opened
// access is the caller's own pointer; its memory is still reached only through
// the guarded copies. A null buffer opens nothing, whatever its length.
void* OpenCallerBuffer(void* buffer, DWORD, DWORD) {
  if (buffer == nullptr) return nullptr;
  if (host::ShouldFailCreation(host::ResourceKind::CallerBuffer)) return nullptr;
  host::CountCreated(host::ResourceKind::CallerBuffer);
  return buffer;
}

BOOL CloseCallerBuffer(void* opened, void*, DWORD) {
  if (opened == nullptr) return FALSE;
  host::CountReleased(host::ResourceKind::CallerBuffer);
  return TRUE;
}

}  // namespace kernel
