// The application API of the platform for serial ports: the file functions
// and the serial helpers, each carried out by the control request it stands
// for. Plain global functions with the platform's names and signatures; they
// reach the ports through the device manager made current with
// devmgr::SetCurrentDeviceManager.
//
// Overlapped I/O does not exist on the platform: the overlapped arguments are
// accepted and ignored, as there.
#pragma once

#include "devmgr/platform_errors.h"
#include "platform/comm_records.h"
#include "platform/types.h"

namespace devmgr {
class DeviceManager;
// The device manager the functions below use; null makes every call fail
// with 6 (CreateFile with 2).
void SetCurrentDeviceManager(DeviceManager* manager);
DeviceManager* CurrentDeviceManager();
}  // namespace devmgr

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPDWORD = DWORD*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDCB = DCB*;
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;
using LPCOMSTAT = COMSTAT*;
using LPCOMMPROP = COMMPROP*;

// Share modes.
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;

// Creation dispositions. A device exists or not: every disposition opens it.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// EscapeCommFunction functions.
constexpr DWORD SETXOFF = 1;
constexpr DWORD SETXON = 2;
constexpr DWORD SETRTS = 3;
constexpr DWORD CLRRTS = 4;
constexpr DWORD SETDTR = 5;
constexpr DWORD CLRDTR = 6;
constexpr DWORD SETBREAK = 8;
constexpr DWORD CLRBREAK = 9;
constexpr DWORD SETIR = 10;
constexpr DWORD CLRIR = 11;

// The record of SetupComm's request.
struct SERIAL_QUEUE_SIZE {
  DWORD InSize;
  DWORD OutSize;
};

// The name is a device name such as L"COM1:" (case does not matter). An
// unknown name answers 2; refusals of the driver keep its last error (12 for
// a second open with read or write rights, 110 when the port cannot open).
HANDLE CreateFile(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                  LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                  DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
// Closes handles of the device manager; any other value answers 6.
BOOL CloseHandle(HANDLE hObject);
// The calling thread's last error, the same one the driver sets.
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

BOOL SetCommState(HANDLE hFile, LPDCB lpDCB);
BOOL GetCommState(HANDLE hFile, LPDCB lpDCB);
BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask);
BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask);
BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped);
// Either pointer may be null.
BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat);
BOOL PurgeComm(HANDLE hFile, DWORD dwFlags);
// An unknown function answers 87.
BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc);
BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat);
BOOL GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp);
BOOL TransmitCommChar(HANDLE hFile, char cChar);
BOOL SetCommBreak(HANDLE hFile);
BOOL ClearCommBreak(HANDLE hFile);
// The driver has no settable queue sizes: FALSE with 50.
BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue);
