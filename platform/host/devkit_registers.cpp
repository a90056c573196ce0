// Byte access to I/O ports and mapped registers: one machine bus access per
// call, made on the calling thread, so program order is kept.
#include "machine/fibers.h"
#include "machine/machine.h"
#include "platform/devkit.h"
#include "platform/host/devkit_internal.h"
#include "platform/host/host_machine.h"

namespace devkit {

// After each access a seeded run may end the thread's time slice, as an
// interrupt the access raised or a timer would on the hardware.
BYTE ReadPortByte(std::uintptr_t port) {
  const BYTE value = host::CurrentMachine().Io().Read(port);
  machine::fibers::PreemptionPoint();
  return value;
}

void WritePortByte(std::uintptr_t port, BYTE value) {
  host::CurrentMachine().Io().Write(port, value);
  machine::fibers::PreemptionPoint();
}

BYTE ReadRegisterByte(volatile BYTE* address) {
  ULONGLONG physical = 0;
  if (!host::ResolveMapping(reinterpret_cast<std::uintptr_t>(address), &physical)) {
    host::CountStrayAccess();
    return machine::Bus::kUnclaimedRead;
  }
  const BYTE value = host::CurrentMachine().Memory().Read(physical);
  machine::fibers::PreemptionPoint();
  return value;
}

void WriteRegisterByte(volatile BYTE* address, BYTE value) {
  ULONGLONG physical = 0;
  if (!host::ResolveMapping(reinterpret_cast<std::uintptr_t>(address), &physical)) {
    host::CountStrayAccess();
    return;
  }
  host::CurrentMachine().Memory().Write(physical, value);
  machine::fibers::PreemptionPoint();
}

}  // namespace devkit
