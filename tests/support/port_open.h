// Opening a port through the application API with its line settings and
// timeouts, as tests and benches do before they move bytes.
#pragma once

#include <string>

#include "devmgr/comm_api.h"

namespace test_support {

// Line settings through GetCommState / SetCommState; the rest of the DCB as
// the port had it.
struct LineSettings {
  DWORD baudRate = 115200;
  BYTE byteSize = 8;
  BYTE parity = NOPARITY;
  BYTE stopBits = ONESTOPBIT;
  bool rtsCts = false;   // RTS handshake on receive, CTS flow control on send
  bool xonXoff = false;  // XON/XOFF both ways
  WORD xonLim = 0;       // 0: as the port has it
  WORD xoffLim = 0;      // 0: as the port has it
};

inline std::wstring PortFileName(int index) { return L"COM" + std::to_wstring(index) + L":"; }

// False when GetCommState or SetCommState refused (*failed names which; the
// last error is as that call left it).
inline bool ApplyLineSettings(HANDLE port, const LineSettings& settings, const char** failed = nullptr) {
  DCB dcb = {};
  if (!GetCommState(port, &dcb)) {
    if (failed != nullptr) *failed = "GetCommState";
    return false;
  }
  dcb.BaudRate = settings.baudRate;
  dcb.ByteSize = settings.byteSize;
  dcb.Parity = settings.parity;
  dcb.fParity = settings.parity != NOPARITY ? 1 : 0;
  dcb.StopBits = settings.stopBits;
  dcb.fOutxCtsFlow = settings.rtsCts ? 1 : 0;
  dcb.fRtsControl = settings.rtsCts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  dcb.fOutX = settings.xonXoff ? 1 : 0;
  dcb.fInX = settings.xonXoff ? 1 : 0;
  if (settings.xonLim != 0) dcb.XonLim = settings.xonLim;
  if (settings.xoffLim != 0) dcb.XoffLim = settings.xoffLim;
  if (!SetCommState(port, &dcb)) {
    if (failed != nullptr) *failed = "SetCommState";
    return false;
  }
  return true;
}

// Opens the port for reading and writing and applies the settings and, when
// given, the timeouts. INVALID_HANDLE_VALUE when the open itself failed; a
// refused setting leaves the port open as it was.
inline HANDLE OpenPort(const std::wstring& name, const LineSettings& settings, const COMMTIMEOUTS* timeouts) {
  HANDLE port = CreateFile(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) return port;
  ApplyLineSettings(port, settings);
  if (timeouts != nullptr) {
    COMMTIMEOUTS copy = *timeouts;
    SetCommTimeouts(port, &copy);
  }
  return port;
}

}  // namespace test_support
