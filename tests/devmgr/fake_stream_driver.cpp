/*
 * Counts each call the device manager makes into a pretend stream driver and keeps just enough
 * port and open state to answer it. The context handles are plain casts of heap-allocated Port and
 * Open objects, and a port lists its opens. One mutex guards counters and lists; a condition
 * variable wakes blocked reads once PreClose or PreDeinit marks their open aborted. Switches in
 * State() steer the behaviour, and Table() hands out the entry points.
 */
#include "tests/devmgr/fake_stream_driver.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/comm_records.h"
#include "platform/kernel.h"

namespace fake {

namespace {

Driver* state = new Driver;

Port* PortOf(PortContext* context) { return reinterpret_cast<Port*>(context); }
Open* OpenOf(OpenContext* context) { return reinterpret_cast<Open*>(context); }

// Counts a call as running for its scope. Declare it before the function's own lock: destructors
// run in reverse order, so that lock is released before this destructor takes the same
// non-recursive mutex. The other way round would deadlock.
struct RunningCall {
  RunningCall() {
    std::lock_guard<std::mutex> lock(State().mutex);
    ++State().callsRunning;
  }
  ~RunningCall() {
    std::lock_guard<std::mutex> lock(State().mutex);
    --State().callsRunning;
  }
};

// A refused call is still counted and its path recorded. activePath must not be null, because it
// is turned into a std::wstring.
PortContext* Init(LPCWSTR activePath) {
  std::lock_guard<std::mutex> lock(State().mutex);
  ++State().inits;
  State().initPaths.push_back(activePath);
  if (State().refuseInit) return nullptr;
  auto* port = new Port;
  port->activePath = activePath;
  return reinterpret_cast<PortContext*>(port);
}

BOOL Deinit(PortContext* context) {
  Port* port = PortOf(context);
  std::lock_guard<std::mutex> lock(State().mutex);
  ++State().deinits;
  // As the serial driver does: the opens still there are closed with the port.
  for (Open* open : port->opens) delete open;
  delete port;
  return TRUE;
}

// Wakes every waiter because readers of all ports share one condition variable; each rechecks its
// own open's flag and the others sleep on.
BOOL PreDeinit(PortContext* context) {
  std::lock_guard<std::mutex> lock(State().mutex);
  ++State().preDeinits;
  for (Open* open : PortOf(context)->opens) open->aborted = true;
  State().changed.notify_all();
  return TRUE;
}

OpenContext* OpenPort(PortContext* context, DWORD access, DWORD) {
  std::lock_guard<std::mutex> lock(State().mutex);
  ++State().opensMade;
  auto* open = new Open{PortOf(context), access};
  PortOf(context)->opens.push_back(open);
  return reinterpret_cast<OpenContext*>(open);
}

// The hook runs before the mutex is taken, so it may use the mutex itself. The open must still be
// in its port's list, as erasing end() is undefined.
BOOL Close(OpenContext* context) {
  if (State().onClose) State().onClose();
  Open* open = OpenOf(context);
  std::lock_guard<std::mutex> lock(State().mutex);
  ++State().closes;
  // 0 means that every read, write and control request had left the driver by now; a read still
  // blocked would make it at least 1.
  State().callsRunningAtClose = State().callsRunning;
  auto& opens = open->port->opens;
  opens.erase(std::find(opens.begin(), opens.end(), open));
  delete open;
  return TRUE;
}

BOOL PreClose(OpenContext* context) {
  if (State().onClose) State().onClose();
  std::lock_guard<std::mutex> lock(State().mutex);
  ++State().preCloses;
  OpenOf(context)->aborted = true;
  State().changed.notify_all();
  return TRUE;
}

DWORD Read(OpenContext* context, void* buffer, DWORD length) {
  RunningCall running;
  std::unique_lock<std::mutex> lock(State().mutex);
  ++State().reads;
  if (State().blockReads) {
    // Waiting releases the mutex, so PreClose can get in and set the flag. The open must outlive
    // the wait, since the predicate reads it again after each wake.
    State().changed.wait(lock, [&] { return OpenOf(context)->aborted; });
    return 0;
  }
  DWORD n = std::min<DWORD>(length, 3);
  std::memcpy(buffer, "abc", n);
  return n;
}

DWORD Write(OpenContext*, const void*, DWORD length) {
  RunningCall running;
  std::lock_guard<std::mutex> lock(State().mutex);
  ++State().writes;
  return length;
}

BOOL IoControl(OpenContext* context, DWORD code, BYTE* input, DWORD inputSize, BYTE* output, DWORD outputSize,
               DWORD* bytesReturned) {
  RunningCall running;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    ++State().ioControls;
  }
  if (code == kFailingWriteCode) {
    if (output != nullptr) std::memset(output, 0xAA, outputSize);
    kernel::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (code == kAccessCode) {
    if (output == nullptr || outputSize < 4 || bytesReturned == nullptr) return FALSE;
    DWORD deviceOnly = (OpenOf(context)->access & DEVICE_ONLY_ACCESS) != 0 ? 1 : 0;
    std::memcpy(output, &deviceOnly, 4);
    *bytesReturned = 4;
    return TRUE;
  }
  // Echoes what fits: 8 bytes in and room for 4 gives 4. With n at 0 the copy is skipped, so null
  // buffers of size 0 are fine.
  DWORD n = std::min(inputSize, outputSize);
  if (n != 0) std::memcpy(output, input, n);
  if (bytesReturned != nullptr) *bytesReturned = n;
  return TRUE;
}

DWORD PowerUp(PortContext*) {
  std::lock_guard<std::mutex> lock(State().mutex);
  return ++State().powerUps;
}

DWORD PowerDown(PortContext*) {
  std::lock_guard<std::mutex> lock(State().mutex);
  return ++State().powerDowns;
}

}  // namespace

Driver& State() { return *state; }

// Called between test cases, with no thread left in the fake.
void Reset() {
  // Rebuilding in place keeps the address that state holds and restores the defaults, among them
  // -1 in callsRunningAtClose, which tells "no close yet" from "closed with 0 calls running".
  state->~Driver();
  new (state) Driver;
}

const devmgr::StreamDriver& Table() {
  // Entries are matched by position, so their order must follow the members of StreamDriver.
  static const devmgr::StreamDriver table = {Init,  Deinit,    PreDeinit, OpenPort, Close,    PreClose,
                                             Read,  Write,     IoControl, PowerUp,  PowerDown};
  return table;
}

}  // namespace fake
