// A port's application side served as a host pseudo-terminal, so that any
// termios program (picocom, minicom, screen, pyserial) can open it like a
// serial device. The port is opened with read and write rights for the
// front end's whole life, DTR and RTS raised. Bytes move both ways through
// ReadFile/WriteFile; the line settings a program sets on the terminal are
// applied to the port with SetCommState within a few tens of milliseconds.
//
// What a Linux pty can carry: speed, stop bits, CRTSCTS, IXON/IXOFF and the
// XON/XOFF characters; speed 0 drops DTR (hang-up) until a real speed.
//  It cannot carry character size and parity (the
// kernel forces 8 bits without parity on every change, so the port runs
// 8 bits, no parity), breaks (tcsendbreak on a pty does nothing the master
// side can see) or the other modem lines. Those need the RFC 2217 server.
//
// Uses the application API of the device manager made current with
// devmgr::SetCurrentDeviceManager; that manager must outlive the front end.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gateway/line_settings.h"
#include "gateway/server_stats.h"
#include "gateway/session_log.h"

namespace gateway {

struct PtyOptions {
  std::optional<StartSettings> settings;  // the port's and the terminal's settings at the start
  LogSink log;                            // programs taking and leaving the terminal, refused settings
};

class PtyFrontEnd {
 public:
  // Opens `portName` ("COM1", with or without the colon) and a pseudo-
  // terminal for it, raw, with the port's settings (the start settings when
  // given). While no program holds the terminal the port behaves as a closed
  // tty with HUPCL: DTR and RTS are down and what it receives is dropped;
  // when a program opens the terminal they rise, with nothing stale
  // received. A setting the port refuses is logged and the terminal's speed
  // put back to the port's. `linkPath`, when not empty, gets a symbolic
  // link to the terminal's path; an existing file there is refused, never
  // replaced, except a link into /dev/pts whose pty is gone (left by a run
  // that was killed); the link is removed at destruction. Null with *error (one line) when the
  // port cannot be opened (for example held by another program), the
  // terminal cannot be made or the link cannot be created.
  static std::unique_ptr<PtyFrontEnd> Start(const std::string& portName, const std::string& linkPath,
                                            std::string* error, PtyOptions options = {});
  // Stops the transfer, closes the port and the terminal, removes the link
  // and joins the port's threads. Not from a handler of the loop.
  ~PtyFrontEnd();
  PtyFrontEnd(const PtyFrontEnd&) = delete;
  PtyFrontEnd& operator=(const PtyFrontEnd&) = delete;

  const std::string& Path() const;      // the terminal's path, e.g. /dev/pts/7
  const std::string& LinkPath() const;  // the link made, or empty
  // clientConnected is true while a program holds the terminal open;
  // clientsServed counts the times one took it (as seen when the loop hears
  // of an open: an open and close before it looks may go unseen).
  ServerStats Stats() const;

  class Impl;

 private:
  explicit PtyFrontEnd(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace gateway
