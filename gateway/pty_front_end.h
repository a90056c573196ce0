// A port's application side served as a host pseudo-terminal, so that any
// termios program (picocom, minicom, screen, pyserial) can open it like a
// serial device. The port is opened with read and write rights for the
// front end's whole life. Bytes move both ways through ReadFile/WriteFile;
// the line settings a program sets on the terminal (speed, character size,
// parity, stop bits, CRTSCTS, IXON/IXOFF) are applied to the port with
// SetCommState shortly after the change, and a break asked for with
// tcsendbreak is sent on the line. Modem lines cannot be carried over a pty.
//
// Uses the application API of the device manager made current with
// devmgr::SetCurrentDeviceManager; that manager must outlive the front end.
#pragma once

#include <memory>
#include <string>

#include "gateway/server_stats.h"

namespace gateway {

class PtyFrontEnd {
 public:
  // Opens `portName` ("COM1", with or without the colon) and a pseudo-
  // terminal for it. `linkPath`, when not empty, gets a symbolic link to the
  // terminal's path; an existing file there is refused, never replaced, and
  // the link is removed at destruction. Null with *error (one line) when the
  // port cannot be opened (for example held by another program), the
  // terminal cannot be made or the link cannot be created.
  static std::unique_ptr<PtyFrontEnd> Start(const std::string& portName, const std::string& linkPath,
                                            std::string* error);
  // Stops the transfer, closes the port and the terminal, removes the link
  // and joins every thread.
  ~PtyFrontEnd();
  PtyFrontEnd(const PtyFrontEnd&) = delete;
  PtyFrontEnd& operator=(const PtyFrontEnd&) = delete;

  const std::string& Path() const;      // the terminal's path, e.g. /dev/pts/7
  const std::string& LinkPath() const;  // the link made, or empty
  // clientConnected is true while a program holds the terminal open;
  // clientsServed stays 0 (a terminal has no sessions to count).
  ServerStats Stats() const;

  class Impl;

 private:
  explicit PtyFrontEnd(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace gateway
