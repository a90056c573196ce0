// The platform's interface to installable interrupt handlers, as a handler
// library sees it: the routines it gives the platform and what its service
// routine answers at interrupt time. A driver loads a handler and talks to
// it through kernel.h (LoadInterruptHandler, SendInterruptHandlerRequest).
#pragma once

#include "platform/types.h"

namespace kernel {

// Answers of a handler's service routine at interrupt time.
constexpr DWORD kSysIntrChain = 0xFFFFFFFFu;  // not mine: run the next handler on the IRQ
constexpr DWORD kSysIntrNop = 0;              // handled, no event to signal
// Any other answer is the system interrupt whose event is to be signalled.

struct InterruptHandlerOps {
  // A new instance for the IRQ, or null to refuse the load.
  void* (*create)(DWORD irq);
  void (*destroy)(void* instance);
  // Control requests sent with SendInterruptHandlerRequest.
  BOOL (*control)(void* instance, DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                  DWORD* bytesReturned);
  // Runs at interrupt time.
  DWORD (*service)(void* instance);
};

// Makes the handler known as library/entry (or replaces it), for
// LoadInterruptHandler to find; a handler library calls it once at start.
void RegisterInterruptHandler(LPCWSTR library, LPCWSTR entry, const InterruptHandlerOps& ops);

}  // namespace kernel
