#include "gateway/open_port.h"

#include <cwctype>

namespace gateway {

std::wstring DeviceName(const std::string& portName) {
  std::wstring name;
  for (char c : portName) name.push_back(static_cast<wchar_t>(std::towupper(static_cast<unsigned char>(c))));
  if (name.empty() || name.back() != L':') name.push_back(L':');
  return name;
}

std::unique_ptr<OpenPort> OpenPort::Open(const std::string& portName, std::string* error) {
  const std::wstring name = DeviceName(portName);
  HANDLE handle = CreateFile(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    std::string reason = "cannot be opened (error " + std::to_string(code) + ")";
    if (code == ERROR_FILE_NOT_FOUND) reason = "does not exist";
    if (code == ERROR_INVALID_ACCESS) reason = "is in use by another program";
    if (error) *error = portName + " " + reason;
    return nullptr;
  }
  COMMTIMEOUTS saved = {};
  GetCommTimeouts(handle, &saved);
  // Reads: interval and multiplier all ones answer at once with what is
  // there, or wait up to the constant for the first bytes. Writes return
  // after a while with what was taken and are called again for the rest:
  // each call restarts a transfer held by output flow control, which the
  // driver would otherwise restart only on the modem interrupt of the
  // line's return, and a modem-status read (ours, for the client's
  // notifications) can consume that interrupt's change bits first.
  COMMTIMEOUTS timeouts = {0xFFFFFFFFu, 0xFFFFFFFFu, kIdleReadMs, 0, kWriteSliceMs};
  if (!SetCommTimeouts(handle, &timeouts)) {
    if (error) *error = portName + " refused its read timeouts (error " + std::to_string(GetLastError()) + ")";
    CloseHandle(handle);
    return nullptr;
  }
  // An open leaves DTR and RTS low while the port's control modes say
  // enabled; applying the settings as they stand drives both lines by the
  // modes, as a serial device raises them when a program opens it.
  DCB dcb = {};
  dcb.DCBlength = sizeof dcb;
  if (GetCommState(handle, &dcb)) SetCommState(handle, &dcb);
  return std::unique_ptr<OpenPort>(new OpenPort(handle, saved));
}

void OpenPort::Close() {
  std::call_once(closed, [this] {
    ClearCommBreak(handle);  // a client that left with a break on leaves none behind
    COMMTIMEOUTS timeouts = saved;
    SetCommTimeouts(handle, &timeouts);
    CloseHandle(handle);
  });
}

}  // namespace gateway
