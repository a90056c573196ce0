// The driver's exported stream-interface entry points, as the device manager
// calls them. A port handle is the address of a PortContext, an open handle
// the address of an OpenContext.
#pragma once

#include "platform/types.h"

struct PortContext;
struct OpenContext;

// Reported by COM_Read and COM_Write when they refuse a call, and by COM_Seek.
constexpr DWORD kComRefused = 0xFFFFFFFFu;

PortContext* COM_Init(LPCWSTR activePath);
BOOL COM_Deinit(PortContext* port);
BOOL COM_PreDeinit(PortContext* port);
OpenContext* COM_Open(PortContext* port, DWORD access, DWORD shareMode);
BOOL COM_Close(OpenContext* open);
BOOL COM_PreClose(OpenContext* open);
DWORD COM_Read(OpenContext* open, void* buffer, DWORD length);
DWORD COM_Write(OpenContext* open, const void* buffer, DWORD length);
DWORD COM_Seek(OpenContext* open, LONG distance, DWORD moveMethod);
BOOL COM_IOControl(OpenContext* open, DWORD code, BYTE* input, DWORD inputSize, BYTE* output, DWORD outputSize,
                   DWORD* bytesReturned);
DWORD COM_PowerUp(PortContext* port);
DWORD COM_PowerDown(PortContext* port);

// The library's entry routine.
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_PROCESS_DETACH = 0;
BOOL ComDllEntry(void* module, DWORD reason, void* reserved);
