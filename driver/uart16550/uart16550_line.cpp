#include "driver/device/scoped_lock.h"
#include "driver/uart16550/fifo_trigger_table.h"
#include "driver/uart16550/uart16550.h"
#include "platform/comm_records.h"
#include "platform/kernel.h"

namespace {

struct FormatCode {
  BYTE value;
  BYTE lcrBits;
};

constexpr FormatCode kByteSizeCodes[] = {
    {5, Lcr::kWordLength5}, {6, Lcr::kWordLength6}, {7, Lcr::kWordLength7}, {8, Lcr::kWordLength8}};
constexpr FormatCode kParityCodes[] = {{NOPARITY, Lcr::kParityNone},
                                       {ODDPARITY, Lcr::kParityOdd},
                                       {EVENPARITY, Lcr::kParityEven},
                                       {MARKPARITY, Lcr::kParityMark},
                                       {SPACEPARITY, Lcr::kParitySpace}};
// The part gives 1.5 stop bits for 5-bit characters and 2 otherwise.
constexpr FormatCode kStopBitsCodes[] = {
    {ONESTOPBIT, 0x00}, {ONE5STOPBITS, Lcr::kStopBitsMask}, {TWOSTOPBITS, Lcr::kStopBitsMask}};

template <std::size_t N>
const FormatCode* FindCode(const FormatCode (&codes)[N], BYTE value) {
  for (const FormatCode& code : codes) {
    if (code.value == value) return &code;
  }
  return nullptr;
}

}  // namespace

void Uart16550::EnterMaskedScope() {
  if (sysIntr == -1) return;
  ScopedLock hold(&deviceLock);
  if (maskDepth++ == 0) kernel::MaskInterrupt(static_cast<DWORD>(sysIntr), TRUE);
}

void Uart16550::LeaveMaskedScope() {
  if (sysIntr == -1) return;
  ScopedLock hold(&deviceLock);
  if (--maskDepth == 0) kernel::MaskInterrupt(static_cast<DWORD>(sysIntr), FALSE);
}

void Uart16550::SaveHardwareState() {
  if (regs != nullptr) regs->SaveRegisters();
}

void Uart16550::RestoreHardwareState() {
  if (regs == nullptr) return;
  // The restore passes through the divisor latch: as in ProgramBaudRate, no
  // other thread may reach registers 0 and 1 meanwhile.
  ScopedLock hold(&deviceLock);
  EnterMaskedScope();
  regs->RestoreRegisters();
  LeaveMaskedScope();
}

BOOL Uart16550::ProgramBaudRate(DWORD baudRate, BOOL /*infrared: the rate alone decides*/) {
  DWORD divisor = 0;
  if (!LookupDivisor(baudRate, &divisor)) return FALSE;
  ScopedLock hold(&deviceLock);
  // No interrupt-time work may address registers 0 and 1 while they are the
  // divisor latch. Register accesses on this platform raise no fault, so the
  // sequence needs no guard.
  EnterMaskedScope();
  regs->StoreDivisor(static_cast<WORD>(divisor));
  LeaveMaskedScope();
  return TRUE;
}

BOOL Uart16550::ProgramByteSize(BYTE byteSize) {
  const FormatCode* code = FindCode(kByteSizeCodes, byteSize);
  if (code == nullptr) return FALSE;
  ScopedLock hold(&deviceLock);
  regs->StoreLcr(static_cast<BYTE>((regs->LoadLcr() & ~Lcr::kWordLengthMask) | code->lcrBits));
  return TRUE;
}

// Callers hold deviceLock (UpdateLineSettings) or run before the port is in
// use (LoadDefaults); the lock is taken again all the same, as it costs a
// recursive holder nothing and keeps the read-modify-write whole.
BOOL Uart16550::ProgramParity(BYTE parity) {
  const FormatCode* code = FindCode(kParityCodes, parity);
  if (code == nullptr) return FALSE;
  ScopedLock hold(&deviceLock);
  regs->StoreLcr(static_cast<BYTE>((regs->LoadLcr() & ~Lcr::kParityMask) | code->lcrBits));
  return TRUE;
}

BOOL Uart16550::ProgramStopBits(BYTE stopBits) {
  const FormatCode* code = FindCode(kStopBitsCodes, stopBits);
  if (code == nullptr) return FALSE;
  ScopedLock hold(&deviceLock);
  regs->StoreLcr(static_cast<BYTE>((regs->LoadLcr() & ~Lcr::kStopBitsMask) | code->lcrBits));
  return TRUE;
}

void Uart16550::DriveBreak(BOOL on) {
  ScopedLock hold(&deviceLock);
  const BYTE lcr = regs->LoadLcr();
  regs->StoreLcr(static_cast<BYTE>(on ? (lcr | Lcr::kBreak) : (lcr & ~Lcr::kBreak)));
}

void Uart16550::DriveDtr(BOOL on) {
  ScopedLock hold(&deviceLock);
  const BYTE mcr = regs->LoadMcr();
  regs->StoreMcr(static_cast<BYTE>(on ? (mcr | Mcr::kDtr) : (mcr & ~Mcr::kDtr)));
}

void Uart16550::DriveRts(BOOL on) {
  ScopedLock hold(&deviceLock);
  if (!on && dcb.fRtsControl == RTS_CONTROL_TOGGLE && (ReadLineStatus() & Lsr::kTransmitterEmpty) == 0) {
    if (rtsDropDue.load() == 0) rtsDropSince = kernel::GetTickCount();
    rtsDropDue.store(1);
    // Outside a dispatch the interrupt thread may be idle: the THR-empty
    // interrupt wakes it (THR empties before the shift register does).
    if (!IsDispatchingHere()) SetTxEmptyInterrupt(TRUE);
    return;
  }
  rtsDropDue.store(0);
  const BYTE mcr = regs->LoadMcr();
  regs->StoreMcr(static_cast<BYTE>(on ? (mcr | Mcr::kRts) : (mcr & ~Mcr::kRts)));
}

DWORD Uart16550::TriggerLevel() { return SelectFifoTrigger(waterMarker).level; }

BYTE Uart16550::TriggerBits() { return SelectFifoTrigger(waterMarker).fcrBits; }
