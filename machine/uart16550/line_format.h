// The framing of characters on the line (divisor, word length, parity, stop
// bits) and what a receiver makes of a character sent with another framing.
#pragma once

#include <chrono>
#include <cstdint>

#include "machine/clock.h"
#include "machine/uart16550/registers.h"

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

// The parity bit the format sends with `data` (stick parity included).
bool ParityBit(const LineFormat& format, std::uint8_t data);

// The character a receiver framed by `rx` samples when `value` is sent framed
// by `tx`: each bit sampled at its middle, the line marking after the frame.
ReceivedChar DecodeOnLine(const LineFormat& tx, std::uint8_t value, const LineFormat& rx);

// What a receiver framed by `rx` makes of the levels `sample(j)` answers for
// its bit j (1: the first data bit, after the start bit): data, parity and
// stop bit checked; space for the whole character reads as a break.
template <class Sample>
ReceivedChar DecodeSampledFrame(const LineFormat& rx, Sample sample) {
  unsigned j = 1;
  std::uint8_t data = 0;
  bool anyMark = false;
  for (unsigned i = 0; i < rx.DataBits(); ++i, ++j) {
    const bool bit = sample(j);
    anyMark |= bit;
    if (bit) data |= static_cast<std::uint8_t>(1u << i);
  }
  ReceivedChar out{data, 0};
  if (rx.HasParity()) {
    const bool bit = sample(j++);
    anyMark |= bit;
    if (bit != ParityBit(rx, data)) out.errors |= Lsr::kParityError;
  }
  const bool stop = sample(j);
  if (!stop) out.errors |= Lsr::kFramingError;
  if (!stop && !anyMark) out.errors = Lsr::kBreak | Lsr::kFramingError;
  return out;
}

}  // namespace machine::uart16550
