// Byte access to I/O ports and mapped registers: one machine bus access per
// call, made on the calling thread, so program order is kept.
#include "machine/machine.h"
#include "platform/devkit.h"
#include "platform/host/devkit_internal.h"
#include "platform/host/host_machine.h"

namespace devkit {

BYTE ReadPortByte(std::uintptr_t port) { return host::CurrentMachine().Io().Read(port); }

void WritePortByte(std::uintptr_t port, BYTE value) { host::CurrentMachine().Io().Write(port, value); }

BYTE ReadRegisterByte(volatile BYTE* address) {
  ULONGLONG physical = 0;
  if (!host::ResolveMapping(reinterpret_cast<std::uintptr_t>(address), &physical)) {
    host::CountStrayAccess();
    return machine::Bus::kUnclaimedRead;
  }
  return host::CurrentMachine().Memory().Read(physical);
}

void WriteRegisterByte(volatile BYTE* address, BYTE value) {
  ULONGLONG physical = 0;
  if (!host::ResolveMapping(reinterpret_cast<std::uintptr_t>(address), &physical)) {
    host::CountStrayAccess();
    return;
  }
  host::CurrentMachine().Memory().Write(physical, value);
}

}  // namespace devkit
