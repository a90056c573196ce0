// Basic platform types and conventions: BOOL nonzero for success, handles as
// opaque pointers, waits answering 0 (signalled) or 258 (timed out), and the
// five last-error codes the driver reports.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::int32_t;
using ULONGLONG = std::uint64_t;
using WCHAR16 = char16_t;          // UTF-16 code unit of the platform's records
using LPCWSTR = const wchar_t*;    // wide text as the host's compiler writes L"..."
using HANDLE = void*;
using HKEY = void*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Handles are pointers; "all ones" means none for the few operations that say so.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

constexpr DWORD CREATE_SUSPENDED = 4;

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_INVALID_ACCESS = 12;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_OPEN_FAILED = 110;

// Registry status answers (0 means success).
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_MORE_DATA = 234;

// Predefined registry root.
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002u});

// Registry value types.
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_DWORD = 4;

// Device power states.
enum CEDEVICE_POWER_STATE : int {
  PwrDeviceUnspecified = -1,
  D0 = 0,
  D1 = 1,
  D2 = 2,
  D3 = 3,
  D4 = 4,
};

// Interface types of bus addresses.
constexpr DWORD InterfaceTypeUndefined = 0xFFFFFFFFu;
constexpr DWORD Internal = 0;
constexpr DWORD Isa = 1;
constexpr DWORD PCIBus = 5;
