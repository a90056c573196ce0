#include "machine/uart16550/line_format.h"

#include <bitset>

#include "machine/uart16550/registers.h"

namespace machine::uart16550 {

unsigned LineFormat::DataBits() const { return 5 + (lcr & Lcr::kWordLengthMask); }

bool LineFormat::HasParity() const { return (lcr & Lcr::kParityEnable) != 0; }

unsigned LineFormat::StopHalfBits() const {
  if (!(lcr & Lcr::kTwoStopBits)) return 2;
  return DataBits() == 5 ? 3 : 4;
}

unsigned LineFormat::FrameHalfBits() const {
  return 2 * (1 + DataBits() + (HasParity() ? 1 : 0)) + StopHalfBits();
}

std::uint8_t LineFormat::DataMask() const {
  return static_cast<std::uint8_t>((1u << DataBits()) - 1);
}

Duration LineFormat::CharacterTime() const {
  // half bits * divisor / (2 * 115200) seconds
  const std::uint64_t ns = std::uint64_t{FrameHalfBits()} * divisor * 1000000000ull / (2ull * kBaudClock);
  return Duration(ns);
}

double LineFormat::BaudRate() const {
  return divisor == 0 ? 0.0 : static_cast<double>(kBaudClock) / divisor;
}

bool ParityBit(const LineFormat& format, std::uint8_t data) {
  if (format.lcr & Lcr::kStickParity) return !(format.lcr & Lcr::kEvenParity);
  const bool odd = std::bitset<8>(data & format.DataMask()).count() % 2 != 0;
  // Even parity makes the total number of ones even.
  return (format.lcr & Lcr::kEvenParity) ? odd : !odd;
}

ReceivedChar DecodeOnLine(const LineFormat& tx, std::uint8_t value, const LineFormat& rx) {
  if (tx == rx) return {static_cast<std::uint8_t>(value & rx.DataMask()), 0};
  if (tx.divisor == 0 || rx.divisor == 0) return {0, Lsr::kFramingError};

  // The sender's bits: start (space), data LSB first, parity; then marking.
  bool txBits[10];
  unsigned txLength = 0;
  txBits[txLength++] = false;
  for (unsigned i = 0; i < tx.DataBits(); ++i) txBits[txLength++] = (value >> i) & 1;
  if (tx.HasParity()) txBits[txLength++] = ParityBit(tx, value);

  // The receiver samples its bit j at (j + 1/2) of its own bit time after
  // the falling edge of the start bit.
  auto sample = [&](unsigned j) {
    const std::uint64_t k = (2ull * j + 1) * rx.divisor / (2ull * tx.divisor);
    return k < txLength ? txBits[k] : true;
  };

  return DecodeSampledFrame(rx, sample);
}

}  // namespace machine::uart16550
