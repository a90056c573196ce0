// Byte patterns for transfers (byte_patterns.h) and the check that compares
// what arrived.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tests/support/byte_patterns.h"

namespace test_support {

// Equal, or where and how they part.
inline ::testing::AssertionResult SameBytes(const std::vector<std::uint8_t>& got,
                                            const std::vector<std::uint8_t>& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  auto failure = ::testing::AssertionFailure();
  failure << "got " << got.size() << " bytes, want " << want.size() << "; first difference at " << at;
  if (at < got.size() && at < want.size()) {
    char detail[48];
    std::snprintf(detail, sizeof detail, " (got 0x%02X, want 0x%02X)", got[at], want[at]);
    failure << detail;
  }
  return failure;
}

}  // namespace test_support
