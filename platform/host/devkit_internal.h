// Shared between the host's device-kit sources; not for the driver or tests.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace host {

bool IsLiveBusHandle(HANDLE bus);

// Mapped addresses lie in a reserved range that is never accessible (a stray
// dereference faults) and below 4 GiB (they fit the driver's 32-bit fields).
// Null when the range is exhausted or the length is 0.
void* ReserveMapping(ULONGLONG physical, DWORD length);
// Static mappings are made once per physical range and never unmapped.
void* StaticMapping(ULONGLONG physical, DWORD length);
// Refuses an address that is not the start of a live, non-static mapping.
bool ReleaseMapping(void* address);
// The physical address behind a mapped address; false outside every mapping.
bool ResolveMapping(std::uintptr_t address, ULONGLONG* physical);
void CountStrayAccess();

void ResetBusPowerHooks();
void ResetArbiterHooks();
void ResetMappingHooks();

}  // namespace host
