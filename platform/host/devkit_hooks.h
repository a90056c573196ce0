// What tests can see and steer of the host's device kit: bus power, power
// arbiters and register mappings. The kit's own interface is platform/devkit.h.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/types.h"

namespace host {

// Bus power. While refused, every SetDevicePowerStateThroughBus fails.
void SetBusPowerRefused(bool refused);
// The states set successfully through the handle, oldest first; empty for an
// unknown handle.
std::vector<int> BusPowerStatesSet(HANDLE bus);
// The last state set through the handle; -1 when none or unknown.
int LastBusPowerState(HANDLE bus);
// The same, through the most recent live handle created for the path.
int LastBusPowerStateOf(LPCWSTR activePath);

// Power arbiters. A refused request answers 0 and calls no callback.
void SetPowerRequestsRefused(bool refused);
void SetPowerRequestsRefused(HANDLE arbiter, bool refused);
std::vector<HANDLE> LivePowerArbiters();
std::vector<DWORD> PowerClaimsHeld(HANDLE arbiter);

// Register accesses through an address outside every mapping: they read 0xFF
// and write nothing, and are counted here.
std::uint64_t StrayRegisterAccesses();
// The physical address behind a mapped (or statically translated) address.
bool PhysicalAddressOf(const volatile void* address, ULONGLONG* physical);

// Back to the defaults: nothing refused, no stray access counted.
void ResetDevkitHooks();

}  // namespace host
