// The little of the telnet protocol that QEMU's telnet-mode chardev needs
// from the side that feeds it: data with IAC doubled, and BREAK. (QEMU sends
// its own data undoubled, so nothing is decoded the other way.)
#pragma once

#include <cstdint>
#include <vector>

namespace machine::qemu {

constexpr std::uint8_t kTelnetIac = 0xFF;
constexpr std::uint8_t kTelnetBreak = 0xF3;

inline void AppendTelnetData(std::uint8_t value, std::vector<std::uint8_t>& out) {
  if (value == kTelnetIac) out.push_back(kTelnetIac);
  out.push_back(value);
}

inline void AppendTelnetBreak(std::vector<std::uint8_t>& out) {
  out.push_back(kTelnetIac);
  out.push_back(kTelnetBreak);
}

}  // namespace machine::qemu
