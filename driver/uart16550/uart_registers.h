// Access to the eight 16550 registers, at any stride, as I/O ports
// (UartRegisters) or memory-mapped registers (MappedUartRegisters). Every
// register operation is exactly one byte-wide bus access, in program order;
// only FCR, which cannot be read back, is shadowed.
//
// The object takes no lock. Its callers hold the device's deviceLock around
// register sequences, except the power paths (SaveRegisters,
// RestoreRegisters), which take none.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/uart16550_registers.h"
#include "platform/types.h"

class UartRegisters {
 public:
  // base is an I/O port number here and a mapped virtual address in
  // MappedUartRegisters: an address, so it is pointer wide. 0 makes the
  // object invalid (HasBase FALSE).
  UartRegisters(std::uintptr_t base, DWORD stride);
  virtual ~UartRegisters() = default;
  UartRegisters(const UartRegisters&) = delete;
  UartRegisters& operator=(const UartRegisters&) = delete;

  BOOL HasBase() const { return base != 0 ? TRUE : FALSE; }
  std::uintptr_t RegisterAddress(unsigned index) const { return regAddr[index]; }

  void StoreThr(BYTE value) { WriteRegister(Thr::kOffset, value); }
  BYTE LoadRbr() { return ReadRegister(Rbr::kOffset); }
  void StoreIer(BYTE value) { WriteRegister(Ier::kOffset, value); }
  BYTE LoadIer() { return ReadRegister(Ier::kOffset); }
  void StoreFcr(BYTE value);
  // No bus access: reading register 2 gives IIR.
  BYTE LoadFcrShadow() const { return fcrShadow.load(std::memory_order_relaxed); }
  BYTE LoadIir() { return ReadRegister(Iir::kOffset); }
  void StoreLcr(BYTE value) { WriteRegister(Lcr::kOffset, value); }
  BYTE LoadLcr() { return ReadRegister(Lcr::kOffset); }
  void StoreMcr(BYTE value) { WriteRegister(Mcr::kOffset, value); }
  BYTE LoadMcr() { return ReadRegister(Mcr::kOffset); }
  void StoreLsr(BYTE value) { WriteRegister(Lsr::kOffset, value); }
  BYTE LoadLsr() { return ReadRegister(Lsr::kOffset); }
  void StoreMsr(BYTE value) { WriteRegister(Msr::kOffset, value); }
  BYTE LoadMsr() { return ReadRegister(Msr::kOffset); }
  void StoreScr(BYTE value) { WriteRegister(Scr::kOffset, value); }
  BYTE LoadScr() { return ReadRegister(Scr::kOffset); }

  // DLAB sequence: read LCR, LCR | DLAB, DLL, DLM, LCR as read. Remembers the
  // divisor for RestoreRegisters.
  BOOL StoreDivisor(WORD divisor);
  // Copies IER, LCR and MCR aside; FCR and the divisor are represented by
  // the shadow and the last divisor written.
  void SaveRegisters();
  // Writes back FCR, IER, LCR, MCR and the divisor, once per SaveRegisters.
  void RestoreRegisters();

 protected:
  // The one bus access of each register operation; MappedUartRegisters
  // replaces these two and so every register operation with them.
  virtual BYTE ReadRegister(unsigned index);
  virtual void WriteRegister(unsigned index, BYTE value);

  const std::uintptr_t base;
  const DWORD stride;
  std::atomic<BYTE> fcrShadow{0};  // written under deviceLock, read by the power path without it
  DWORD saved = 0;
  std::uintptr_t regAddr[kUartRegisterCount];
  BYTE savedIer = 0;
  BYTE savedLcr = 0;
  BYTE savedMcr = 0;
  // 0 until the first StoreDivisor: a power cycle before the first open then
  // restores a stopped clock, which the first open reprograms anyway.
  WORD savedDivisor = 0;
};

class MappedUartRegisters : public UartRegisters {
 public:
  MappedUartRegisters(std::uintptr_t base, DWORD stride) : UartRegisters(base, stride) {}

 protected:
  BYTE ReadRegister(unsigned index) override;
  void WriteRegister(unsigned index, BYTE value) override;
};
