// The framing of characters on the line (divisor, word length, parity, stop
// bits) and what a receiver makes of a character sent with another framing.
#pragma once

#include <chrono>
#include <cstdint>

#include "machine/clock.h"

namespace machine::uart16550 {

using Clock = MachineClock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

struct LineFormat {
  std::uint16_t divisor = 0;  // 0: the clock is stopped
  std::uint8_t lcr = 0;       // only the framing bits (Lcr::kFramingMask) count

  unsigned DataBits() const;
  bool HasParity() const;
  // Stop bits in half-bit units: 2, 3 (1.5) or 4.
  unsigned StopHalfBits() const;
  unsigned FrameHalfBits() const;
  std::uint8_t DataMask() const;
  // Zero while the divisor is 0.
  Duration CharacterTime() const;
  double BaudRate() const;

  bool operator==(const LineFormat& other) const {
    return divisor == other.divisor && ((lcr ^ other.lcr) & 0x3F) == 0;
  }
  bool operator!=(const LineFormat& other) const { return !(*this == other); }
};

struct ReceivedChar {
  std::uint8_t value = 0;
  std::uint8_t errors = 0;  // Lsr::kParityError | kFramingError | kBreak
};

// The character a receiver framed by `rx` samples when `value` is sent framed
// by `tx`: each bit sampled at its middle, the line marking after the frame.
ReceivedChar DecodeOnLine(const LineFormat& tx, std::uint8_t value, const LineFormat& rx);

}  // namespace machine::uart16550
