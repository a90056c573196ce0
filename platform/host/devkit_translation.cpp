// Bus address translation and memory mapping. The host's PC has one flat bus:
// any interface type but "undefined" and any bus number reach the same two
// spaces, and an address translates to the space where a device is attached.
// Where devices claim it in both, the request decides: memory when asked for
// memory or on the Internal interface (whose I/O space is memory mapped on
// the boards that have it), the I/O port otherwise.
#include "machine/machine.h"
#include "platform/devkit.h"
#include "platform/host/devkit_internal.h"
#include "platform/host/host_machine.h"
#include "platform/host/resources.h"

namespace host {
namespace {

// Answers the space (1 I/O, 0 memory) a device claims the address in.
bool SpaceOf(DWORD interfaceType, ULONGLONG busAddress, DWORD requested, DWORD* space) {
  if (interfaceType == InterfaceTypeUndefined) return false;
  machine::Machine& pc = CurrentMachine();
  const bool io = requested != 0 && pc.Io().Claims(busAddress);
  const bool memory = pc.Memory().Claims(busAddress);
  if (!io && !memory) return false;
  *space = io && !(memory && interfaceType == Internal) ? 1 : 0;
  return true;
}

}  // namespace
}  // namespace host

namespace devkit {

// A null bus handle is accepted (the flat bus needs none); a stale one is not.
BOOL TranslateBusAddress(HANDLE bus, DWORD interfaceType, DWORD /*busNumber*/, ULONGLONG busAddress,
                         DWORD* addressSpace, ULONGLONG* translated) {
  if (addressSpace == nullptr || translated == nullptr) return FALSE;
  if (bus != nullptr && !host::IsLiveBusHandle(bus)) return FALSE;
  DWORD space = 0;
  if (!host::SpaceOf(interfaceType, busAddress, *addressSpace, &space)) return FALSE;
  *addressSpace = space;
  *translated = busAddress;
  return TRUE;
}

// Memory is answered as a static mapping that the register functions accept
// from any thread, at interrupt time too; it lasts as long as the process.
BOOL TranslateBusAddressStatic(DWORD interfaceType, DWORD /*busNumber*/, ULONGLONG busAddress, DWORD length,
                               DWORD* addressSpace, ULONGLONG* translated) {
  if (addressSpace == nullptr || translated == nullptr) return FALSE;
  DWORD space = 0;
  if (!host::SpaceOf(interfaceType, busAddress, *addressSpace, &space)) return FALSE;
  if (space == 1) {
    *translated = busAddress;
  } else {
    void* mapped = host::StaticMapping(busAddress, length == 0 ? 1 : length);
    if (mapped == nullptr) return FALSE;
    *translated = reinterpret_cast<std::uintptr_t>(mapped);
  }
  *addressSpace = space;
  return TRUE;
}

void* MapPhysicalMemory(ULONGLONG physical, DWORD length, BOOL /*uncached*/) {
  if (length == 0) return nullptr;
  if (host::ShouldFailCreation(host::ResourceKind::Mapping)) return nullptr;
  void* mapped = host::ReserveMapping(physical, length);
  if (mapped != nullptr) host::CountCreated(host::ResourceKind::Mapping);
  return mapped;
}

// The length is not needed: a mapping is known by its address.
void UnmapPhysicalMemory(void* address, DWORD /*length*/) {
  if (host::ReleaseMapping(address)) host::CountReleased(host::ResourceKind::Mapping);
}

}  // namespace devkit
