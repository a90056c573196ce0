/*
 * Implements the Windows file and serial calls on top of the current device manager. Calls on a
 * handle first look up that manager and check that the handle is its own; opening, reading,
 * writing, control requests and closing then run inside host::ApplicationCall. The serial
 * functions are thin: each becomes a control code and its buffers, passed through Request to
 * DeviceIoControl. A manager has to be set before the first open; without one CreateFile reports
 * file not found and the handle calls an invalid handle.
 */
#include "devmgr/comm_api.h"

#include <atomic>
#include <string>

#include "devmgr/caller_buffers.h"
#include "devmgr/device_manager.h"
#include "platform/host/host_kernel.h"
#include "platform/kernel.h"

namespace devmgr {

namespace {

// Only borrowed: nothing here deletes it, so it must outlive the calls that have loaded it.
std::atomic<DeviceManager*> currentManager{nullptr};

// Longer names than this are no device's.
constexpr std::size_t kMaxNameChars = 64;

// The caller's name, read with guarded copies; FALSE for a name that cannot
// be read or has no end within kMaxNameChars.
bool CopyCallerName(LPCWSTR name, std::wstring* copy) {
  // One step more than kMaxNameChars, for the terminator: a name of 64 characters passes, one of
  // 65 fails.
  for (std::size_t i = 0; i <= kMaxNameChars; ++i) {
    wchar_t c;
    // Read one character at a time so that nothing past the terminator is touched; the memory
    // behind it may not be readable.
    if (!kernel::GuardedRead(&c, name + i, sizeof(c))) return false;
    if (c == L'\0') return true;
    copy->push_back(c);
  }
  return false;
}

// Sets the last error itself, so callers just return FALSE on null.
DeviceManager* ManagerFor(HANDLE handle) {
  DeviceManager* manager = currentManager.load();
  if (manager == nullptr || !manager->IsOwnHandle(handle)) {
    kernel::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return manager;
}

// Takes the route of an application's own DeviceIoControl, so the handle check and the
// ApplicationCall wrapper apply here too. The returned byte count is dropped; callers see only
// success or failure.
BOOL Request(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize) {
  DWORD returned = 0;
  return DeviceIoControl(handle, code, input, inputSize, output, outputSize, &returned, nullptr);
}

}  // namespace

void SetCurrentDeviceManager(DeviceManager* manager) { currentManager.store(manager); }

DeviceManager* CurrentDeviceManager() { return currentManager.load(); }

}  // namespace devmgr

HANDLE CreateFile(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                  DWORD dwCreationDisposition, DWORD, HANDLE) {
  std::wstring name;
  // The disposition is checked for its range and not used further; Open gets only the name, the
  // access and the share mode. Bad arguments are reported even when no manager is set.
  if (lpFileName == nullptr || !devmgr::CopyCallerName(lpFileName, &name) || dwCreationDisposition < CREATE_NEW ||
      dwCreationDisposition > TRUNCATE_EXISTING) {
    kernel::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  devmgr::DeviceManager* manager = devmgr::CurrentDeviceManager();
  if (manager == nullptr) {
    kernel::SetLastError(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    return INVALID_HANDLE_VALUE;
  }
  // Open is given the copied name, so a caller changing its string meanwhile has no effect.
  return host::ApplicationCall(host::kCallOpen, dwDesiredAccess, [&] { return manager->Open(name.c_str(), dwDesiredAccess, dwShareMode); });
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED) {
  devmgr::DeviceManager* manager = devmgr::ManagerFor(hFile);
  if (manager == nullptr) return FALSE;
  return host::ApplicationCall(host::kCallRead, nNumberOfBytesToRead, 
      [&] { return manager->Read(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead); });
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED) {
  devmgr::DeviceManager* manager = devmgr::ManagerFor(hFile);
  if (manager == nullptr) return FALSE;
  return host::ApplicationCall(host::kCallWrite, nNumberOfBytesToWrite, 
      [&] { return manager->Write(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten); });
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED) {
  devmgr::DeviceManager* manager = devmgr::ManagerFor(hDevice);
  if (manager == nullptr) return FALSE;
  // The control code itself identifies the call here, where the other calls pass a fixed constant.
  return host::ApplicationCall(dwIoControlCode, nInBufferSize, [&] {
    return manager->IoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                              lpBytesReturned);
  });
}

// Closes only handles of the current device manager; others fail with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE hObject) {
  devmgr::DeviceManager* manager = devmgr::ManagerFor(hObject);
  if (manager == nullptr) return FALSE;
  return host::ApplicationCall(host::kCallClose, 0, [&] { return manager->Close(hObject); });
}

DWORD GetLastError() { return kernel::GetLastError(); }

void SetLastError(DWORD dwErrCode) { kernel::SetLastError(dwErrCode); }

BOOL SetCommState(HANDLE hFile, LPDCB lpDCB) {
  return devmgr::Request(hFile, IOCTL_SERIAL_SET_DCB, lpDCB, sizeof(DCB), nullptr, 0);
}

BOOL GetCommState(HANDLE hFile, LPDCB lpDCB) {
  return devmgr::Request(hFile, IOCTL_SERIAL_GET_DCB, nullptr, 0, lpDCB, sizeof(DCB));
}

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
  return devmgr::Request(hFile, IOCTL_SERIAL_SET_TIMEOUTS, lpCommTimeouts, sizeof(COMMTIMEOUTS), nullptr, 0);
}

BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
  return devmgr::Request(hFile, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, lpCommTimeouts, sizeof(COMMTIMEOUTS));
}

BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
  return devmgr::Request(hFile, IOCTL_SERIAL_SET_WAIT_MASK, &dwEvtMask, sizeof(dwEvtMask), nullptr, 0);
}

BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) {
  return devmgr::Request(hFile, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, lpEvtMask, sizeof(DWORD));
}

BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED) {
  return devmgr::Request(hFile, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof(DWORD));
}

BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
  // The request fills this local structure, and its two parts are then stored separately, since
  // the caller may pass null for either.
  SERIAL_DEV_STATUS status = {};
  if (!devmgr::Request(hFile, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof(status))) return FALSE;
  // The errors have been taken from the port; a bad pointer loses them, as
  // the request cannot be undone.
  if (!devmgr::StoreCallerWord(lpErrors, status.Errors)) return FALSE;
  if (lpStat != nullptr && !kernel::GuardedWrite(lpStat, &status.ComStat, sizeof(COMSTAT))) {
    // StoreCallerWord sets the last error on its own failure; after a failed GuardedWrite it is
    // set here.
    kernel::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) {
  return devmgr::Request(hFile, IOCTL_SERIAL_PURGE, &dwFlags, sizeof(dwFlags), nullptr, 0);
}

BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
  static constexpr struct {
    DWORD function;
    DWORD code;
  } kEscapes[] = {
      {SETXOFF, IOCTL_SERIAL_SET_XOFF},       {SETXON, IOCTL_SERIAL_SET_XON},
      {SETRTS, IOCTL_SERIAL_SET_RTS},         {CLRRTS, IOCTL_SERIAL_CLR_RTS},
      {SETDTR, IOCTL_SERIAL_SET_DTR},         {CLRDTR, IOCTL_SERIAL_CLR_DTR},
      {SETBREAK, IOCTL_SERIAL_SET_BREAK_ON},  {CLRBREAK, IOCTL_SERIAL_SET_BREAK_OFF},
      {SETIR, IOCTL_SERIAL_ENABLE_IR},        {CLRIR, IOCTL_SERIAL_DISABLE_IR},
  };
  // SETBREAK and CLRBREAK lead to the same control codes as SetCommBreak and ClearCommBreak.
  for (const auto& escape : kEscapes) {
    if (escape.function == dwFunc) return devmgr::Request(hFile, escape.code, nullptr, 0, nullptr, 0);
  }
  // The function is not in the table. The handle is checked before that is reported, so
  // ERROR_INVALID_PARAMETER is set only for a handle that passes the check.
  devmgr::DeviceManager* manager = devmgr::ManagerFor(hFile);
  if (manager == nullptr || !manager->CheckHandle(hFile)) return FALSE;
  kernel::SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat) {
  return devmgr::Request(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, lpModemStat, sizeof(DWORD));
}

BOOL GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp) {
  return devmgr::Request(hFile, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, lpCommProp, sizeof(COMMPROP));
}

BOOL TransmitCommChar(HANDLE hFile, char cChar) {
  return devmgr::Request(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, &cChar, 1, nullptr, 0);
}

BOOL SetCommBreak(HANDLE hFile) { return devmgr::Request(hFile, IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0, nullptr, 0); }

BOOL ClearCommBreak(HANDLE hFile) {
  return devmgr::Request(hFile, IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0, nullptr, 0);
}

BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
  SERIAL_QUEUE_SIZE sizes = {dwInQueue, dwOutQueue};
  return devmgr::Request(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes, sizeof(sizes), nullptr, 0);
}
