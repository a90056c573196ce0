// Byte patterns for transfers and the check that compares what arrived.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace test_support {

// Pseudo-random bytes from `seed`; `mask` keeps the bits the framing carries
// (0x7F for 7 data bits). `stream` picks one of several independent sequences
// for one seed.
inline std::vector<std::uint8_t> Pattern(std::size_t length, unsigned seed, std::uint8_t mask = 0xFF,
                                         std::uint32_t stream = 1) {
  std::vector<std::uint8_t> bytes(length);
  std::uint32_t state = seed * 2654435761u + stream;
  for (std::uint8_t& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24) & mask;
  }
  return bytes;
}

// first, first + 1, ... (wrapping): data whose every offset shows.
inline std::vector<std::uint8_t> CountingPattern(std::size_t length, std::uint8_t first = 0) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// Printable bytes only (0x20..0x7E), so never XON (0x11) or XOFF (0x13):
// data for lines with XON/XOFF flow control.
inline std::vector<std::uint8_t> PrintablePattern(std::size_t length, unsigned seed) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<std::uint8_t>(0x20 + (i * 7 + seed * 13 + i / 95) % 0x5F);
  }
  return bytes;
}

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
