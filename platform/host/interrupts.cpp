// The kernel's system-interrupt services on the current emulated machine.
#include "platform/host/host_machine.h"
#include "platform/kernel.h"

namespace kernel {

BOOL TieInterruptToEvent(DWORD sysIntr, HANDLE event) {
  if (event == nullptr) return FALSE;
  // The event handle is looked up at each signal, so one closed after the
  // interrupt was disabled is harmless.
  return host::CurrentMachine().Interrupts().Tie(sysIntr, [event] { SetEvent(event); }) ? TRUE : FALSE;
}

// Safe from a handler's service routine at interrupt time.
void AcknowledgeInterrupt(DWORD sysIntr) { host::CurrentMachine().Interrupts().Acknowledge(sysIntr); }

void DisableInterrupt(DWORD sysIntr) { host::CurrentMachine().Interrupts().Disable(sysIntr); }

void MaskInterrupt(DWORD sysIntr, BOOL mask) { host::CurrentMachine().Interrupts().Mask(sysIntr, mask != FALSE); }

}  // namespace kernel
