// Bus address translation and memory mapping. The host's PC has one flat bus:
// any interface type but "undefined" and any bus number reach the same two
// spaces, and an address translates to the space where a device is attached.
#include "machine/machine.h"
#include "platform/devkit.h"
#include "platform/host/devkit_internal.h"
#include "platform/host/host_machine.h"
#include "platform/host/resources.h"

namespace host {
namespace {

// Answers the space (1 I/O, 0 memory) a device claims the address in; an I/O
// port is preferred when asked for (flag in 1) and both claim it.
bool SpaceOf(DWORD interfaceType, ULONGLONG busAddress, DWORD requested, DWORD* space) {
  if (interfaceType == InterfaceTypeUndefined) return false;
  machine::Machine& pc = CurrentMachine();
  if (requested != 0 && pc.Io().Claims(busAddress)) {
    *space = 1;
    return true;
  }
  if (pc.Memory().Claims(busAddress)) {
    *space = 0;
    return true;
  }
  return false;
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
