// The line settings a termios program sets on a terminal, carried into a
// DCB: speed, character size, parity, stop bits, RTS/CTS and XON/XOFF flow
// control with their characters, and DTR dropped by speed 0 (hang-up).
// What termios cannot say (DSR flow, the receive limits) is left as the DCB
// has it.
#pragma once

#include <termios.h>

#include "platform/comm_records.h"

namespace gateway {

// The speed in bits per second of a termios speed constant; 0 for B0 and
// for constants it does not know.
DWORD BaudOfSpeed(speed_t speed);
// The nearest speed constant for a rate (B9600 when none is near).
speed_t SpeedOfBaud(DWORD baud);

// Writes the settings of `t` into `dcb`; false when the speed is B0 or
// unknown (the DCB's rate then stays).
bool ApplyTermios(const termios& t, DCB& dcb);
// The reverse, for the terminal's initial state: the DCB's settings on a
// terminal in raw mode.
void TermiosOfDcb(const DCB& dcb, termios& t);

// True when the two differ in anything ApplyTermios reads.
bool SettingsDiffer(const termios& a, const termios& b);

}  // namespace gateway
