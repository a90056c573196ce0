// A port opened with read and write rights for one of the servers, with the
// timeouts they need: a read returns as soon as bytes are there, or after a
// short wait with none; a write returns after a short while with what the
// port took (the caller writes the rest). The port's own timeouts are kept
// across opens, so the ones in force before are put back at Close. DTR and
// RTS are raised at the open, as a serial device does for the program that
// opens it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "devmgr/comm_api.h"

namespace gateway {

// "COM1", "com1" or "COM1:" as the device name L"COM1:".
std::wstring DeviceName(const std::string& portName);

class OpenPort {
 public:
  // How long a read waits when no byte comes: how often a reader looks up.
  static constexpr DWORD kIdleReadMs = 100;
  // The longest a write call lasts: a write is a loop of such calls.
  static constexpr DWORD kWriteSliceMs = 50;

  // Null with *error (one line naming the port and the reason).
  static std::unique_ptr<OpenPort> Open(const std::string& portName, std::string* error);
  ~OpenPort() { Close(); }
  OpenPort(const OpenPort&) = delete;
  OpenPort& operator=(const OpenPort&) = delete;

  HANDLE Handle() const { return handle; }
  // Ends a break, puts the timeouts back and closes the handle; that ends every call
  // blocked on it (they answer FALSE). Safe to call again, from any thread.
  void Close();

 private:
  OpenPort(HANDLE handle, const COMMTIMEOUTS& saved) : handle(handle), saved(saved) {}

  HANDLE const handle;
  const COMMTIMEOUTS saved;
  std::once_flag closed;
};

}  // namespace gateway
