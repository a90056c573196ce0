// What the emulated machine records of each bus access: the space, the
// address, the byte moved and its direction.
#pragma once

#include <cstdint>
#include <ostream>

namespace machine {

enum class BusSpace { Io, Memory };

struct BusAccess {
  BusSpace space;
  std::uint64_t address;
  std::uint8_t value;
  bool write;

  friend bool operator==(const BusAccess& a, const BusAccess& b) {
    return a.space == b.space && a.address == b.address && a.value == b.value && a.write == b.write;
  }
  friend bool operator!=(const BusAccess& a, const BusAccess& b) { return !(a == b); }
};

// Shorthands for expected traces.
inline BusAccess IoRead(std::uint64_t port, std::uint8_t value) { return {BusSpace::Io, port, value, false}; }
inline BusAccess IoWrite(std::uint64_t port, std::uint8_t value) { return {BusSpace::Io, port, value, true}; }
inline BusAccess MemRead(std::uint64_t address, std::uint8_t value) {
  return {BusSpace::Memory, address, value, false};
}
inline BusAccess MemWrite(std::uint64_t address, std::uint8_t value) {
  return {BusSpace::Memory, address, value, true};
}

std::ostream& operator<<(std::ostream& out, const BusAccess& access);

struct AccessCounts {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};

}  // namespace machine
