// Last-error codes the device manager and the application API report beyond
// those the driver uses (platform/types.h).
#pragma once

#include "platform/types.h"

constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
