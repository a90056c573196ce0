// Byte patterns for transfers, for tests and benches alike (no test
// framework here; bytes.h adds the check that compares what arrived).
#pragma once

#include <cstddef>
#include <cstdint>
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

// first, first + step, first + 2 * step, ... (wrapping): data whose every
// offset shows.
inline std::vector<std::uint8_t> CountingPattern(std::size_t length, std::uint8_t first = 0, unsigned step = 1) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(first + i * step);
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

}  // namespace test_support
