/*
 * Computes each register's address once, at construction, so that port and memory-mapped access
 * differ only in the final bus call. StoreFcr and StoreDivisor also remember what they wrote, and
 * RestoreRegisters replays that together with the registers SaveRegisters read from the chip.
 */
#include "driver/uart16550/uart_registers.h"

#include "platform/devkit.h"

UartRegisters::UartRegisters(std::uintptr_t base, DWORD stride) : base(base), stride(stride) {
  // With base 0x3F8 and stride 4, index 3 lands at 0x404.
  for (unsigned n = 0; n < kUartRegisterCount; ++n) regAddr[n] = base + std::uintptr_t{n} * stride;
}

void UartRegisters::StoreFcr(BYTE value) {
  WriteRegister(Fcr::kOffset, value);
  fcrShadow.store(value, std::memory_order_relaxed);
}

BOOL UartRegisters::StoreDivisor(WORD divisor) {
  const BYTE lcr = LoadLcr();
  StoreLcr(static_cast<BYTE>(lcr | Lcr::kDlab));
  // With DLAB set, offsets 0 and 1 reach the divisor latch instead of RBR/THR and IER. A divisor
  // of 0x0180 goes out as 0x80, then 0x01.
  WriteRegister(Dll::kOffset, static_cast<BYTE>(divisor & 0xFF));
  WriteRegister(Dlm::kOffset, static_cast<BYTE>(divisor >> 8));
  StoreLcr(lcr);
  savedDivisor = divisor;
  return TRUE;
}

void UartRegisters::SaveRegisters() {
  saved = 1;
  savedIer = LoadIer();
  savedLcr = LoadLcr();
  savedMcr = LoadMcr();
}

void UartRegisters::RestoreRegisters() {
  if (saved == 0) return;
  // The shadow may still carry the self-clearing FIFO resets of its last
  // write; repeating them here would throw away what the FIFOs hold.
  StoreFcr(static_cast<BYTE>(LoadFcrShadow() & ~(Fcr::kRxFifoReset | Fcr::kTxFifoReset)));
  StoreIer(savedIer);
  StoreLcr(savedLcr);
  StoreMcr(savedMcr);
  // Comes after the LCR restore because StoreDivisor ends by writing back the LCR it read on
  // entry.
  StoreDivisor(savedDivisor);
  saved = 0;
}

BYTE UartRegisters::ReadRegister(unsigned index) { return devkit::ReadPortByte(regAddr[index]); }

void UartRegisters::WriteRegister(unsigned index, BYTE value) { devkit::WritePortByte(regAddr[index], value); }

BYTE MappedUartRegisters::ReadRegister(unsigned index) {
  return devkit::ReadRegisterByte(reinterpret_cast<volatile BYTE*>(regAddr[index]));
}

void MappedUartRegisters::WriteRegister(unsigned index, BYTE value) {
  devkit::WriteRegisterByte(reinterpret_cast<volatile BYTE*>(regAddr[index]), value);
}
