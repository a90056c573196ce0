// The device-driver kit library: buses, registers and device power.
#pragma once

#include "platform/types.h"

namespace devkit {

// Bus access handles; 0 means none.
HANDLE CreateBusAccessHandle(LPCWSTR activePath);
void CloseBusAccessHandle(HANDLE bus);
BOOL SetDevicePowerStateThroughBus(HANDLE bus, int state, void* reserved);

// Address space flag: in 1; out 1 for an I/O port, 0 for physical memory.
BOOL TranslateBusAddress(HANDLE bus, DWORD interfaceType, DWORD busNumber, ULONGLONG busAddress,
                         DWORD* addressSpace, ULONGLONG* translated);
// The result is usable by an installable interrupt handler.
BOOL TranslateBusAddressStatic(DWORD interfaceType, DWORD busNumber, ULONGLONG busAddress, DWORD length,
                               DWORD* addressSpace, ULONGLONG* translated);

// Maps physical memory; answers a virtual address that only the register
// access functions below may use, 0 on failure.
void* MapPhysicalMemory(ULONGLONG physical, DWORD length, BOOL uncached);
void UnmapPhysicalMemory(void* address, DWORD length);

// One bus access per call, in program order.
BYTE ReadPortByte(std::uintptr_t port);
void WritePortByte(std::uintptr_t port, BYTE value);
BYTE ReadRegisterByte(volatile BYTE* address);
void WriteRegisterByte(volatile BYTE* address, BYTE value);

// Power arbiter. The callback gets the context and a device power state to
// apply and answers the state reached.
using PowerCallback = int (*)(void* context, int state);
// Answers INVALID_HANDLE_VALUE when there is none.
HANDLE CreatePowerArbiter(PowerCallback callback, void* context, DWORD flags, DWORD timeoutMs);
void ClosePowerArbiter(HANDLE arbiter);
// Answers a claim, 0 when none was granted.
DWORD TakePowerClaim(HANDLE arbiter, DWORD reserved);
void ReleasePowerClaim(HANDLE arbiter, DWORD claim);
// Answers exactly 1 when the request was accepted.
DWORD RequestPowerState(HANDLE arbiter, int state, DWORD reserved);
int ReadPowerState(HANDLE arbiter);

}  // namespace devkit
