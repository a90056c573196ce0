// The host's device manager: activates ports from their device keys, names
// them (COM1:), hands out handles of its own for opens, routes reads, writes,
// control requests and closes to the driver's entry points, announces system
// suspend and resume to every port, and deactivates ports.
//
// Locking: mutex_ guards every field below and is a leaf: it is never held
// while the driver runs. Calls into the driver are counted per handle and per
// port instead, so that a close or a deactivation can release the blocked
// ones and wait for all of them to return before the driver frees its records.
#pragma once

#include <condition_variable>

#include "platform/host/host_condition.h"
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devmgr/stream_driver.h"
#include "platform/types.h"

namespace devmgr {

// Control requests carry at most this many bytes each way; a larger buffer is
// refused with 87 rather than copied.
constexpr DWORD kMaxMarshalledBytes = 64 * 1024;

// How often a close or a deactivation repeats its pre-close while calls are
// still running on the handle: a call that was admitted just before the
// pre-close may enter the driver after it and block.
constexpr unsigned kPreCloseRepeatMs = 20;

class DeviceManager {
 public:
  explicit DeviceManager(const StreamDriver& driver = SerialDriver());
  // Deactivates every port still active.
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Activates the port whose device key is HKEY_LOCAL_MACHINE\deviceKeyPath:
  // creates its active key (Drivers\Active\NN, "Key" naming the device key),
  // calls the driver's init and names the port from "Prefix" and "Index" of
  // the device key. Answers the name (e.g. L"COM1:"), or empty with the last
  // error set: 2 no such key, 87 no usable "Prefix"/"Index", 183 the name is
  // taken, 110 the driver refused.
  std::wstring ActivateDevice(LPCWSTR deviceKeyPath);
  // Pre-deinitialises the port (every blocked call returns), waits for the
  // calls still running, closes the device-only opens, and deinitialises it,
  // which closes the other opens. Handles left open answer 6 from then on.
  // FALSE with 6 for an unknown name.
  BOOL DeactivateDevice(LPCWSTR name);

  std::vector<std::wstring> PortNames() const;
  // The registry path of the port's active key; empty for an unknown name.
  std::wstring ActiveKeyPath(LPCWSTR name) const;

  // Handles are the device manager's own values: any other value, and a
  // handle already closed, answers last error 6.
  HANDLE Open(LPCWSTR name, DWORD access, DWORD shareMode);
  BOOL Read(HANDLE handle, void* buffer, DWORD length, DWORD* bytesRead);
  BOOL Write(HANDLE handle, const void* buffer, DWORD length, DWORD* bytesWritten);
  // The buffers are the caller's: they are copied in and out with guarded
  // copies, so that a bad pointer fails the request with 87.
  BOOL IoControl(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                 DWORD* bytesReturned);
  // Pre-closes the handle, waits for the calls still running on it, closes it.
  BOOL Close(HANDLE handle);
  // The value has the form of this device manager's handles.
  bool IsOwnHandle(HANDLE handle) const;
  // A handle on which calls are taken now; FALSE with 6 otherwise.
  BOOL CheckHandle(HANDLE handle);
  // Reads, writes and control requests begun on the handle and not yet
  // ended (0 for a handle not in use): a caller can tell when the calls it
  // started are under way, and so will be waited for by a close.
  std::size_t CallsRunning(HANDLE handle);

  // The system's suspend and resume, announced to every active port.
  void SuspendSystem();
  void ResumeSystem();

 private:
  // The two above, on the machine.
  std::wstring ActivateDeviceHere(LPCWSTR deviceKeyPath);
  BOOL DeactivateDeviceHere(LPCWSTR name);

  struct Port;
  struct HandleSlot;
  enum class Closer { None, Close, Deactivation };

  // Admission of one call on a handle; 6 when the handle is not usable.
  struct Call {
    OpenContext* open = nullptr;
    std::shared_ptr<Port> port;
    std::size_t slot = 0;
  };
  void AnnounceToEveryPort(DWORD (*entry)(PortContext* port));
  bool BeginCall(HANDLE handle, Call* call);
  void EndCall(const Call& call);

  // Expect mutex_ held.
  HandleSlot* FindSlot(HANDLE handle, std::size_t* index);
  std::shared_ptr<Port> FindPort(const std::wstring& name) const;
  HANDLE InsertHandle(const std::shared_ptr<Port>& port, OpenContext* open, DWORD access);
  void ReleaseSlot(std::size_t index);
  bool PortCallsRunning(const Port& port) const;

  const StreamDriver& driver_;

  mutable std::mutex mutex_;
  host::Condition callsEnded_;           // notified under mutex_ when a count drops to 0
  std::vector<std::shared_ptr<Port>> ports_;     // mutex_
  std::vector<HandleSlot> slots_;                // mutex_
  std::vector<std::size_t> freeSlots_;           // mutex_
};

}  // namespace devmgr
