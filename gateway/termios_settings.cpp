/*
 * Carries line settings between a termios and a DCB in both directions, and tells whether two
 * termios differ in what that conversion reads. Both speed lookups walk one table, and the two
 * flag masks tie TermiosOfDcb and SettingsDiffer to the bits ApplyTermios looks at. ApplyTermios
 * overwrites just the fields termios can express, so its caller passes a DCB that already holds
 * the port's present settings.
 */
#include "gateway/termios_settings.h"

#include <unistd.h>

#include <cstdlib>
#include <iterator>

namespace gateway {
namespace {

struct SpeedEntry {
  speed_t speed;
  DWORD baud;
};

// B0 is left out on purpose of the lookups: BaudOfSpeed then answers 0 for it, and SpeedOfBaud can
// never pick the hang-up speed.
constexpr SpeedEntry kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

// A flag that ApplyTermios starts to read belongs here too, or SettingsDiffer would miss its
// change and TermiosOfDcb would leave its old value standing.
constexpr tcflag_t kReadCflags = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS;
constexpr tcflag_t kReadIflags = IXON | IXOFF;

}  // namespace

DWORD BaudOfSpeed(speed_t speed) {
  for (const SpeedEntry& entry : kSpeeds) {
    if (entry.speed == speed) return entry.baud;
  }
  return 0;
}

speed_t SpeedOfBaud(DWORD baud) {
  const SpeedEntry* best = nullptr;
  for (const SpeedEntry& entry : kSpeeds) {
    // Both rates become signed before the subtraction, since an unsigned difference would wrap for
    // a table rate below the one asked for.
    const long gap = std::labs(static_cast<long>(entry.baud) - static_cast<long>(baud));
    if (best == nullptr || gap < std::labs(static_cast<long>(best->baud) - static_cast<long>(baud))) best = &entry;
  }
  // The nearest rate counts only within 2 percent of the request. 115000 is 200 away from 115200
  // with 2300 allowed, so it gives B115200; 31250 is 7150 away from 38400 with 625 allowed, so it
  // falls back to B9600.
  return best != nullptr && std::labs(static_cast<long>(best->baud) - static_cast<long>(baud)) <= baud / 50
             ? best->speed
             : B9600;
}

bool ApplyTermios(const termios& t, DCB& dcb) {
  const speed_t speed = cfgetospeed(&t);
  const DWORD baud = BaudOfSpeed(speed);
  // With B0 or an unknown speed the old rate stays, yet all the other settings below are still
  // applied before the function returns false.
  if (baud != 0) dcb.BaudRate = baud;
  // Speed 0 is the terminal's way to hang up: DTR drops, and rises again
  // with a real speed.
  if (speed == B0 && dcb.fDtrControl == DTR_CONTROL_ENABLE) dcb.fDtrControl = DTR_CONTROL_DISABLE;
  // DTR under handshake control matches neither test and is left alone.
  if (speed != B0 && dcb.fDtrControl == DTR_CONTROL_DISABLE) dcb.fDtrControl = DTR_CONTROL_ENABLE;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      dcb.ByteSize = 5;
      break;
    case CS6:
      dcb.ByteSize = 6;
      break;
    case CS7:
      dcb.ByteSize = 7;
      break;
    default:
      dcb.ByteSize = 8;
      break;
  }
  const bool odd = (t.c_cflag & PARODD) != 0;
  const bool sticky = (t.c_cflag & CMSPAR) != 0;
  if (!(t.c_cflag & PARENB)) {
    dcb.Parity = NOPARITY;
  } else if (sticky) {
    // With CMSPAR the parity bit is constant, and PARODD chooses its level: set for mark, clear
    // for space.
    dcb.Parity = odd ? MARKPARITY : SPACEPARITY;
  } else {
    dcb.Parity = odd ? ODDPARITY : EVENPARITY;
  }
  dcb.fParity = dcb.Parity != NOPARITY;
  // Two stop bits of a 5-bit character are one and a half on the chip.
  if (!(t.c_cflag & CSTOPB)) {
    dcb.StopBits = ONESTOPBIT;
  } else {
    dcb.StopBits = dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
  }
  const bool rtsCts = (t.c_cflag & CRTSCTS) != 0;
  dcb.fOutxCtsFlow = rtsCts;
  if (rtsCts) {
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  } else if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
    // Only a handshake that has just been switched off is replaced; RTS held low or in another
    // mode keeps its setting.
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
  }
  // The names cross over: IXON lets received characters pause our output, IXOFF has us send them
  // to pause the far end.
  dcb.fOutX = (t.c_iflag & IXON) != 0;
  dcb.fInX = (t.c_iflag & IXOFF) != 0;
  // Disabled or equal characters would make the port refuse every setting.
  if (t.c_cc[VSTART] != t.c_cc[VSTOP] && t.c_cc[VSTART] != _POSIX_VDISABLE && t.c_cc[VSTOP] != _POSIX_VDISABLE) {
    dcb.XonChar = static_cast<char>(t.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
  }
  return baud != 0;
}

void TermiosOfDcb(const DCB& dcb, termios& t) {
  cfmakeraw(&t);
  // cfmakeraw leaves the stop-bit and RTS/CTS flags as they were, so they are cleared here before
  // the DCB's values are added.
  t.c_cflag &= ~(kReadCflags | HUPCL);
  t.c_cflag |= CREAD | CLOCAL;
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  // A ByteSize of 7 takes kSizes[2], CS7; a size outside 5 to 8 would index past the table and
  // becomes CS8.
  t.c_cflag |= dcb.ByteSize >= 5 && dcb.ByteSize <= 8 ? kSizes[dcb.ByteSize - 5] : CS8;
  if (dcb.Parity == ODDPARITY || dcb.Parity == MARKPARITY) t.c_cflag |= PARENB | PARODD;
  if (dcb.Parity == EVENPARITY || dcb.Parity == SPACEPARITY) t.c_cflag |= PARENB;
  if (dcb.Parity == MARKPARITY || dcb.Parity == SPACEPARITY) t.c_cflag |= CMSPAR;
  // One and a half stop bits also become CSTOPB; ApplyTermios tells them from two by the 5-bit
  // size.
  if (dcb.StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
  if (dcb.fOutxCtsFlow) t.c_cflag |= CRTSCTS;
  t.c_iflag &= ~kReadIflags;
  if (dcb.fOutX) t.c_iflag |= IXON;
  if (dcb.fInX) t.c_iflag |= IXOFF;
  t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  const speed_t speed = SpeedOfBaud(dcb.BaudRate);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
}

bool SettingsDiffer(const termios& a, const termios& b) {
  return cfgetospeed(&a) != cfgetospeed(&b) || (a.c_cflag & kReadCflags) != (b.c_cflag & kReadCflags) ||
         (a.c_iflag & kReadIflags) != (b.c_iflag & kReadIflags) || a.c_cc[VSTART] != b.c_cc[VSTART] ||
         a.c_cc[VSTOP] != b.c_cc[VSTOP];
}

}  // namespace gateway
