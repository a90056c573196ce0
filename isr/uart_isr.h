// The installable interrupt handler of the shared-interrupt 16550 variant,
// known to the platform as library "isr16550.dll", entry "ISRHandler". A
// program registers it once at start, before any driver loads it.
//
// What it does with the SharedIsrBlock the driver hands it:
//   - request 256 (input: the block, length blockSize) accepts the block after
//     checking that its sizes, offsets and counts fit (see block_check.h);
//     answers FALSE and keeps no block otherwise, or when it already has one;
//   - request 257 (input: the block's 44-byte header) lets go of the block the
//     header names, if it is the one held, and answers TRUE; the handler then
//     chains the IRQ again, as before request 256. The driver sends it when
//     request 256 failed; it is harmless when no block is held;
//   - at interrupt time it services the UART (see uart_isr_service.h).
#pragma once

#include "platform/types.h"

namespace isr {

inline constexpr wchar_t kLibraryName[] = L"isr16550.dll";
inline constexpr wchar_t kEntryName[] = L"ISRHandler";

// Registers the handler in the host's handler table; calling it again is
// harmless.
void RegisterUartHandler();

}  // namespace isr
