// The hardware side's half of the seam: the one constant table whose entries
// forward to the port's device object, and the factory that builds that
// object. CreateHwBinding is declared with the table's contract.
#pragma once

#include "driver/core/hw_function_table.h"
#include "platform/types.h"

class PortDevice;

// Shared by every port; each entry casts `hw` to the PortDevice that HwCreate
// made.
extern const HwFunctionTable kPortDeviceFunctions;

// A checking build may have the core given a table that wraps this one, each
// entry asserting the table's rules and then forwarding. Set before the first
// COM_Init and not changed while a port exists; without one (as shipped)
// CreateHwBinding hands out kPortDeviceFunctions itself.
using HwTableWrapper = const HwFunctionTable* (*)(const HwFunctionTable* table);
void SetHwTableWrapper(HwTableWrapper wrapper);

// Device index 0: the shared-interrupt variant, or the plain 16550 when the
// variant cannot be set up; any other index: the plain 16550. Null when
// neither could be made. Used by HwCreate alone.
PortDevice* CreatePortDevice(LPCWSTR activePath, PortContext* port, HwBinding* binding, DWORD deviceIndex);

// Runs the device's (virtual) destructor and frees its storage.
void DestroyPortDevice(PortDevice* device);
