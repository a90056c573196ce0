// The platform's published serial records and constants, with their published
// layouts (little-endian, natural alignment).
#pragma once

#include "platform/types.h"

// Comm-event bits.
constexpr DWORD EV_RXCHAR = 0x0001;
constexpr DWORD EV_RXFLAG = 0x0002;
constexpr DWORD EV_TXEMPTY = 0x0004;
constexpr DWORD EV_CTS = 0x0008;
constexpr DWORD EV_DSR = 0x0010;
constexpr DWORD EV_RLSD = 0x0020;
constexpr DWORD EV_BREAK = 0x0040;
constexpr DWORD EV_ERR = 0x0080;
constexpr DWORD EV_RING = 0x0100;
// The event bits above fill 0x0001 to 0x0100 without a gap, then this one jumps to 0x2000, so a
// mask of all events named here is 0x21FF and not a plain run of ones.
constexpr DWORD EV_POWER = 0x2000;

// Line-error bits.
constexpr DWORD CE_RXOVER = 0x0001;
constexpr DWORD CE_OVERRUN = 0x0002;
constexpr DWORD CE_RXPARITY = 0x0004;
constexpr DWORD CE_FRAME = 0x0008;
// Each error has its own bit, so several can be reported in one value: an overrun together with a
// framing error is 0x0002 | 0x0008 = 0x000A.
constexpr DWORD CE_BREAK = 0x0010;

// Modem-status bits.
constexpr DWORD MS_CTS_ON = 0x0010;
// These four values match the upper half of a 16550 MSR (CTS, DSR, RI, DCD). They are not
// interchangeable with the EV_ bits: 0x0010 is MS_CTS_ON here but EV_DSR above, and the compiler
// accepts either, since both are plain DWORDs.
constexpr DWORD MS_DSR_ON = 0x0020;
constexpr DWORD MS_RING_ON = 0x0040;
constexpr DWORD MS_RLSD_ON = 0x0080;

// Purge flags.
constexpr DWORD PURGE_TXABORT = 0x0001;
constexpr DWORD PURGE_RXABORT = 0x0002;
constexpr DWORD PURGE_TXCLEAR = 0x0004;
// Abort and clear are separate bits for each direction, so both for transmit is 0x0005 and both
// for receive is 0x000A.
constexpr DWORD PURGE_RXCLEAR = 0x0008;

// DCB control modes and character formats.
constexpr DWORD DTR_CONTROL_DISABLE = 0;
constexpr DWORD DTR_CONTROL_ENABLE = 1;
constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_DISABLE = 0;
constexpr DWORD RTS_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
// The value 3 uses up the two bits of fRtsControl; a further mode would not fit in the field.
constexpr DWORD RTS_CONTROL_TOGGLE = 3;

constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;

constexpr BYTE ONESTOPBIT = 0;
// These are codes, not counts: 1 means one and a half stop bits, and one stop bit is 0.
constexpr BYTE ONE5STOPBITS = 1;
constexpr BYTE TWOSTOPBITS = 2;

// Access and open bits.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD DEVICE_ONLY_ACCESS = 0x00000100u;

// The flags from fBinary to fDummy2 add up to exactly 32 bits and so occupy one DWORD at offset 8.
// Every later member falls on its natural alignment, so the record has no padding and a change of
// width anywhere shifts what follows.
struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  // Two bits wide, holding bits 4 and 5 of the flag word. A larger value is cut to its low bits
  // when assigned: 4 would become 0, which is DTR_CONTROL_DISABLE.
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  DWORD fAbortOnError : 1;
  // Takes up the rest of the flag word: 15 bits are used above, and 15 + 17 = 32. A new flag has
  // to be taken out of this width.
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  // Plain char may be signed, so a character of 0x80 or more can read back negative; convert to
  // BYTE before comparing it with received data.
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB is 28 bytes");
// The size check alone would still pass if members of equal size changed places, so these offsets
// pin down points in the middle of the record as well.
static_assert(offsetof(DCB, XonLim) == 14, "DCB layout");
static_assert(offsetof(DCB, ByteSize) == 18, "DCB layout");
static_assert(offsetof(DCB, EvtChar) == 25, "DCB layout");

// Five DWORDs in a row without padding. Because they all have the same type, the size check cannot
// notice two of them being swapped.
struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};
static_assert(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS is 20 bytes");

// Seven flags and 25 reserved bits fill the first DWORD, which puts cbInQue at offset 4 and
// cbOutQue at offset 8.
struct COMSTAT {
  DWORD fCtsHold : 1;
  DWORD fDsrHold : 1;
  DWORD fRlsdHold : 1;
  DWORD fXoffHold : 1;
  DWORD fXoffSent : 1;
  DWORD fEof : 1;
  DWORD fTxim : 1;
  DWORD fReserved : 25;
  DWORD cbInQue;
  DWORD cbOutQue;
};
static_assert(sizeof(COMSTAT) == 12, "COMSTAT is 12 bytes");

// The nested record starts at offset 4, so its queue counts lie at offsets 8 and 12 of this one.
struct SERIAL_DEV_STATUS {
  DWORD Errors;
  COMSTAT ComStat;
};
static_assert(sizeof(SERIAL_DEV_STATUS) == 16, "SERIAL_DEV_STATUS is 16 bytes");

struct COMMPROP {
  WORD wPacketLength;
  WORD wPacketVersion;
  DWORD dwServiceMask;
  DWORD dwReserved1;
  DWORD dwMaxTxQueue;
  DWORD dwMaxRxQueue;
  DWORD dwMaxBaud;
  DWORD dwProvSubType;
  DWORD dwProvCapabilities;
  DWORD dwSettableParams;
  DWORD dwSettableBaud;
  // This WORD and the next share the four bytes at offset 40, which keeps dwCurrentTxQueue aligned
  // at 44 without padding.
  WORD wSettableData;
  WORD wSettableStopParity;
  DWORD dwCurrentTxQueue;
  DWORD dwCurrentRxQueue;
  DWORD dwProvSpec1;
  DWORD dwProvSpec2;
  WCHAR16 wcProvChar[1];
};
// The one-element array ends at byte 62; the DWORD members round the size up to 64, so the last
// two bytes are padding.
static_assert(sizeof(COMMPROP) == 64, "COMMPROP is 64 bytes");
static_assert(offsetof(COMMPROP, wcProvChar) == 60, "COMMPROP layout");

// The three BYTEs are followed by one padding byte, so Power starts at offset 4, Latency at 24 and
// Flags at 44. Clear the whole record before filling it if it is copied out as bytes, or the
// padding byte carries stale data.
struct POWER_CAPABILITIES {
  BYTE DeviceDx;
  BYTE WakeFromDx;
  BYTE InrushDx;
  DWORD Power[5];
  DWORD Latency[5];
  DWORD Flags;
};
static_assert(sizeof(POWER_CAPABILITIES) == 48, "POWER_CAPABILITIES is 48 bytes");

// Process notification record of IOCTL_PSL_NOTIFY.
constexpr DWORD DLL_PROCESS_EXITING = 4;

// Serial control codes: 0x1B0000 + 4 x function number.
constexpr DWORD IOCTL_SERIAL_SET_BREAK_ON = 0x1B0004;
constexpr DWORD IOCTL_SERIAL_SET_BREAK_OFF = 0x1B0008;
constexpr DWORD IOCTL_SERIAL_SET_DTR = 0x1B000C;
constexpr DWORD IOCTL_SERIAL_CLR_DTR = 0x1B0010;
constexpr DWORD IOCTL_SERIAL_SET_RTS = 0x1B0014;
constexpr DWORD IOCTL_SERIAL_CLR_RTS = 0x1B0018;
constexpr DWORD IOCTL_SERIAL_SET_XOFF = 0x1B001C;
constexpr DWORD IOCTL_SERIAL_SET_XON = 0x1B0020;
constexpr DWORD IOCTL_SERIAL_GET_WAIT_MASK = 0x1B0024;
constexpr DWORD IOCTL_SERIAL_SET_WAIT_MASK = 0x1B0028;
constexpr DWORD IOCTL_SERIAL_WAIT_ON_MASK = 0x1B002C;
constexpr DWORD IOCTL_SERIAL_GET_COMMSTATUS = 0x1B0030;
constexpr DWORD IOCTL_SERIAL_GET_MODEMSTATUS = 0x1B0034;
constexpr DWORD IOCTL_SERIAL_GET_PROPERTIES = 0x1B0038;
constexpr DWORD IOCTL_SERIAL_SET_TIMEOUTS = 0x1B003C;
constexpr DWORD IOCTL_SERIAL_GET_TIMEOUTS = 0x1B0040;
constexpr DWORD IOCTL_SERIAL_PURGE = 0x1B0044;
constexpr DWORD IOCTL_SERIAL_SET_QUEUE_SIZE = 0x1B0048;
constexpr DWORD IOCTL_SERIAL_IMMEDIATE_CHAR = 0x1B004C;
constexpr DWORD IOCTL_SERIAL_GET_DCB = 0x1B0050;
constexpr DWORD IOCTL_SERIAL_SET_DCB = 0x1B0054;
constexpr DWORD IOCTL_SERIAL_ENABLE_IR = 0x1B0058;
// Function 23, as 0x5C / 4 = 23; the serial codes run from 1 to this one without a gap.
constexpr DWORD IOCTL_SERIAL_DISABLE_IR = 0x1B005C;

// Power control codes.
constexpr DWORD IOCTL_POWER_CAPABILITIES = 0x321000;
constexpr DWORD IOCTL_POWER_GET = 0x321004;
constexpr DWORD IOCTL_POWER_SET = 0x321008;
constexpr DWORD IOCTL_POWER_QUERY = 0x32100C;
// Not the next code in sequence: 0x321010 and 0x321014 have no name here.
constexpr DWORD IOCTL_REGISTER_POWER_RELATIONSHIP = 0x321018;

// Process-exit notification.
constexpr DWORD IOCTL_PSL_NOTIFY = 0x010303FF;

// The platform's notification event raised when carrier comes on while the
// port is closed.
constexpr DWORD NOTIFICATION_EVENT_RS232_DETECTED = 9;
