// The device manager's side of a caller's memory, as the platform's kernel
// treats a caller in another process: buffers are checked or copied with the
// kernel's guarded copies, so that a bad pointer fails the call with 87
// instead of faulting in the driver.
#pragma once

#include <vector>

#include "platform/types.h"

namespace devmgr {

// One buffer of a control request, copied in before the driver runs and out
// after it. A null pointer or a size of 0 gives the driver a null buffer.
class MarshalledBuffer {
 public:
  // FALSE when the size is above kMaxMarshalledBytes or the memory cannot be
  // read.
  bool CopyIn(const void* caller, DWORD size);
  // FALSE when the caller's memory cannot be written; nothing to do for a
  // null buffer.
  bool CopyOut(void* caller) const;
  BYTE* data() { return bytes.empty() ? nullptr : bytes.data(); }

 private:
  std::vector<BYTE> bytes;
};

// One guarded byte access per page that the buffer touches. A writable probe
// writes each byte back as it read it: the buffer is the destination of the
// call, which no one else writes meanwhile.
bool CallerBufferReadable(const void* buffer, DWORD length);
bool CallerBufferWritable(void* buffer, DWORD length);

// Stores a result word through the caller's pointer; TRUE for a null
// pointer. FALSE with last error 87 when the memory cannot be written.
bool StoreCallerWord(DWORD* target, DWORD value);

}  // namespace devmgr
