/*
 * Applies line settings to the hardware, filters received bytes and passes comm events and line
 * errors on. LoadDefaults gives dcb its starting values at each open; UpdateLineSettings then
 * programs the values that differ from dcb and keeps the old one for each refusal.
 * FilterReceivedByte reads the same dcb for each byte, so a change takes effect with the next
 * byte. deviceLock guards dcb and lineErrors, while the interface mode is held in atomics.
 */
#include "driver/device/port_device.h"

#include <cstring>

#include "driver/core/core_services.h"
#include "driver/device/scoped_lock.h"

namespace {

constexpr DWORD kServiceSerialComm = 0x1;       // SP_SERIALCOMM
constexpr DWORD kMaxBaud115200 = 0x20000;       // BAUD_115200
constexpr DWORD kProviderRs232 = 0x1;           // PST_RS232
constexpr DWORD kProviderCapabilities = 0x1FF;  // PCF_DTRDSR .. PCF_SPECIALCHARS, no PCF_16BITMODE
constexpr DWORD kSettableParams = 0x7F;         // SP_PARITY .. SP_RLSD
// BAUD_075 .. BAUD_57600 without BAUD_134_5, and BAUD_USER.
constexpr DWORD kSettableBaud = 0x1007FFFB;
constexpr WORD kSettableData = 0x000F;          // DATABITS_5 .. DATABITS_8
// STOPBITS_10, STOPBITS_20, PARITY_NONE .. PARITY_SPACE.
constexpr WORD kSettableStopParity = 0x1F05;
// Reported in commProp as the limit of both the transmit and the receive queue.
constexpr DWORD kFifoBytes = 16;

constexpr DWORD kDefaultBaudRate = 9600;
constexpr BYTE kDefaultByteSize = 8;

}  // namespace

BOOL PortDevice::UpdateLineSettings(const DCB* newDcb) {
  if (isOpen.load() == 0 || newDcb == nullptr || newDcb->DCBlength != sizeof(DCB)) return FALSE;

  ScopedLock hold(&deviceLock);
  DCB working;
  // Work goes on in a copy, so the caller's DCB stays as it was and dcb changes in one assignment
  // at the end.
  std::memcpy(&working, newDcb, sizeof(working));
  BOOL result = TRUE;

  if (working.BaudRate != dcb.BaudRate) {
    // A rate of 0 is refused before the hardware is asked. A refusal does not stop the rest: going
    // from 9600 with 8 data bits to a refused rate with 7 data bits stores 9600 and 7, and answers
    // FALSE.
    if (working.BaudRate == 0 || !ProgramBaudRate(working.BaudRate, irMode.load(std::memory_order_relaxed))) {
      working.BaudRate = dcb.BaudRate;
      result = FALSE;
    }
  }
  if (working.ByteSize != dcb.ByteSize && !ProgramByteSize(working.ByteSize)) {
    working.ByteSize = dcb.ByteSize;
    result = FALSE;
  }
  if (working.Parity != dcb.Parity && !ProgramParity(working.Parity)) {
    working.Parity = dcb.Parity;
    result = FALSE;
  }
  if (working.StopBits != dcb.StopBits && !ProgramStopBits(working.StopBits)) {
    working.StopBits = dcb.StopBits;
    result = FALSE;
  }

  // This runs after a refusal too. Members without a hardware call here, such as fNull, ErrorChar
  // and EvtChar, take effect through this assignment alone.
  dcb = working;
  return result;
}

BOOL PortDevice::LoadDefaults() {
  commProp.wPacketLength = 0xFFFF;
  commProp.wPacketVersion = 0xFFFF;
  commProp.dwServiceMask = kServiceSerialComm;
  commProp.dwReserved1 = 0;
  commProp.dwMaxTxQueue = kFifoBytes;
  commProp.dwMaxRxQueue = kFifoBytes;
  commProp.dwMaxBaud = kMaxBaud115200;
  commProp.dwProvSubType = kProviderRs232;
  commProp.dwProvCapabilities = kProviderCapabilities;
  commProp.dwSettableParams = kSettableParams;
  commProp.dwSettableBaud = kSettableBaud;
  commProp.wSettableData = kSettableData;
  commProp.wSettableStopParity = kSettableStopParity;

  SetInterfaceMode(FALSE, TRUE);

  // Each value is stored whatever the hardware answers.
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = kDefaultBaudRate;
  ProgramBaudRate(kDefaultBaudRate, FALSE);
  dcb.ByteSize = kDefaultByteSize;
  ProgramByteSize(kDefaultByteSize);
  dcb.Parity = NOPARITY;
  ProgramParity(NOPARITY);
  dcb.StopBits = ONESTOPBIT;
  return ProgramStopBits(ONESTOPBIT);
}

BOOL PortDevice::LookupDivisor(DWORD baudRate, DWORD* divisor) {
  for (const BaudDivisor& row : BaudDivisorTable) {
    // The rows ascend, so the first higher rate proves there is no match. A rate between two rows
    // ends the search at the upper one and leaves divisor unwritten.
    if (row.baudRate > baudRate) return FALSE;
    if (row.baudRate == baudRate) {
      if (divisor != nullptr) *divisor = row.divisor;
      return TRUE;
    }
  }
  return FALSE;
}

void PortDevice::SetInterfaceMode(BOOL infrared, BOOL wired) {
  irMode.store(infrared, std::memory_order_relaxed);
  wiredMode.store(wired, std::memory_order_relaxed);
}

void PortDevice::GetInterfaceMode(BOOL* infrared, BOOL* wired) {
  if (infrared != nullptr) *infrared = irMode.load(std::memory_order_relaxed);
  if (wired != nullptr) *wired = wiredMode.load(std::memory_order_relaxed);
}

BOOL PortDevice::ReportEvents(DWORD events, DWORD modemStatus) {
  RaiseCommEvents(coreContext, events);
  if (isOpen.load() == 0 && (events & EV_RLSD) != 0 && (modemStatus & MS_RLSD_ON) != 0) {
    kernel::NotifyPlatformEvent(NOTIFICATION_EVENT_RS232_DETECTED);
  }
  return TRUE;
}

// The UART's receive path already holds deviceLock; it is taken again here so
// that the reads of dcb never race a concurrent UpdateLineSettings, whoever
// the caller is.
BOOL PortDevice::FilterReceivedByte(BYTE* byte, BOOL parityError) {
  if (byte == nullptr) return FALSE;
  ScopedLock hold(&deviceLock);
  BOOL keep = TRUE;
  BYTE value = *byte;
  // The order of the tests decides. A zero byte with fNull set is dropped even if it has a parity
  // error, and a byte replaced by ErrorChar is not compared with EvtChar. With EvtChar 0x0A, a
  // 0x0A with a parity error and fErrorChar set is stored as ErrorChar and raises no EV_RXFLAG.
  if (dcb.fDsrSensitivity && DsrIsLow()) {
    keep = FALSE;
  } else if (value == 0 && dcb.fNull) {
    keep = FALSE;
  } else if (dcb.fErrorChar && parityError) {
    value = static_cast<BYTE>(dcb.ErrorChar);
  } else if (value == static_cast<BYTE>(dcb.EvtChar)) {
    ReportEvents(EV_RXFLAG, 0);
  }
  if (keep) *byte = value;
  return keep;
}

BOOL PortDevice::DiscardData(DWORD purgeFlags) {
  if ((purgeFlags & PURGE_RXCLEAR) != 0) FlushReceiver();
  if ((purgeFlags & PURGE_TXCLEAR) != 0) FlushTransmitter();
  return TRUE;
}

void PortDevice::NotifyLineError(DWORD errors) {
  if (errors == 0) return;
  {
    // The inner block ends this hold before ReportEvents calls into the core. Errors add up until
    // they are fetched: 0x2 and then 0x8 give 0xA.
    ScopedLock hold(&deviceLock);
    lineErrors |= errors;
  }
  ReportEvents(EV_ERR, 0);
}

DWORD PortDevice::GetAndClearLineErrors() {
  // Fetching and clearing share one hold, so an error noted by another thread lands either in this
  // answer or in the next.
  ScopedLock hold(&deviceLock);
  const DWORD errors = lineErrors;
  lineErrors = 0;
  return errors;
}

BOOL PortDevice::CtsIsLow() { return (ReadModemLines() & MS_CTS_ON) == 0 ? TRUE : FALSE; }

BOOL PortDevice::DsrIsLow() { return (ReadModemLines() & MS_DSR_ON) == 0 ? TRUE : FALSE; }
