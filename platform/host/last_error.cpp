/*
 * Keeps one error code per thread, so threads never see each other's.
 */
#include "platform/kernel.h"

namespace kernel {
namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

void SetLastError(DWORD error) { lastError = error; }

DWORD GetLastError() { return lastError; }

}  // namespace kernel
