// Registry status answers of the host beyond those in platform/types.h.
#pragma once

#include "platform/types.h"

namespace host {

constexpr LONG kRegistryInvalidHandle = 6;  // a null, closed or unknown key
constexpr LONG kRegistryInvalidParameter = 87;
constexpr LONG kRegistryOutOfMemory = 14;   // failure injected on opening a key
constexpr LONG kRegistryInvalidData = 13;   // a description value of the wrong type
constexpr LONG kRegistryKeyDeleted = 1018;  // the open key was deleted meanwhile

}  // namespace host
