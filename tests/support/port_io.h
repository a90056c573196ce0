// Moving bytes through an open port with the application API: all of a
// buffer out, and what arrives read back within a bound.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "devmgr/comm_api.h"
#include "platform/kernel.h"

namespace test_support {

inline ::testing::AssertionResult WriteAll(HANDLE port, const std::vector<BYTE>& data) {
  DWORD written = 0;
  if (!WriteFile(port, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) {
    return ::testing::AssertionFailure() << "WriteFile: " << GetLastError();
  }
  if (written != data.size()) return ::testing::AssertionFailure() << "wrote " << written << " of " << data.size();
  return ::testing::AssertionSuccess();
}

// Reads until `length` bytes arrived, a read fails, or `boundMs` passed on
// the platform's tick count (the machine's time, virtual or real).
inline std::vector<BYTE> ReadUpTo(HANDLE port, std::size_t length, unsigned boundMs) {
  std::vector<BYTE> got;
  const DWORD start = kernel::GetTickCount();
  std::vector<BYTE> chunk(4096);
  while (got.size() < length && kernel::GetTickCount() - start < boundMs) {
    const DWORD wanted = static_cast<DWORD>(std::min(chunk.size(), length - got.size()));
    DWORD n = 0;
    if (!ReadFile(port, chunk.data(), wanted, &n, nullptr)) break;
    got.insert(got.end(), chunk.begin(), chunk.begin() + n);
  }
  return got;
}

}  // namespace test_support
