// The host's table of installable interrupt handlers: what
// kernel::LoadInterruptHandler finds by library and entry name. A handler
// library registers itself here before a driver loads it.
#pragma once

#include "platform/types.h"

namespace host {

// Answers of a handler's service routine at interrupt time.
constexpr DWORD kSysIntrChain = 0xFFFFFFFFu;  // not mine: run the next handler on the IRQ
constexpr DWORD kSysIntrNop = 0;              // handled, no event to signal
// Any other answer is the system interrupt whose event is to be signalled.

struct InterruptHandlerOps {
  // A new instance for the IRQ, or null to refuse the load.
  void* (*create)(DWORD irq);
  void (*destroy)(void* instance);
  // Control requests sent with kernel::SendInterruptHandlerRequest.
  BOOL (*control)(void* instance, DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                  DWORD* bytesReturned);
  // Runs at interrupt time on the interrupt controller's thread.
  DWORD (*service)(void* instance);
};

// Registers (or replaces) the handler known as library/entry.
void RegisterInterruptHandler(LPCWSTR library, LPCWSTR entry, const InterruptHandlerOps& ops);

}  // namespace host
