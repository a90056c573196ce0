#include "machine/uart16550/line_faults.h"

#include <cmath>

#include "machine/sim_choices.h"
#include "machine/uart16550/registers.h"

namespace machine::uart16550 {

namespace {

std::uint64_t SplitMix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t Rotate(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

FaultGenerator::FaultGenerator(std::uint64_t seed, std::uint64_t stream) {
  std::uint64_t x = seed;
  x = SplitMix(x) ^ stream;
  for (std::uint64_t& word : s_) word = SplitMix(x);
}

std::uint64_t FaultGenerator::Next() {
  const std::uint64_t result = Rotate(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotate(s_[3], 45);
  return result;
}

bool FaultGenerator::Chance(double p) {
  if (!(p > 0)) return false;
  // 53 random bits as a fraction in [0, 1).
  return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p;
}

unsigned FaultGenerator::Below(unsigned n) { return static_cast<unsigned>(Next() % n); }

unsigned FrameBits(const LineFormat& format) {
  return 1 + format.DataBits() + (format.HasParity() ? 1 : 0) + (format.StopHalfBits() + 1) / 2;
}

std::optional<ReceivedChar> SampleFrame(const LineFormat& tx, std::uint8_t value, const LineFormat& rx,
                                        double skew, std::uint32_t flipped) {
  if (tx.divisor == 0 || rx.divisor == 0) return ReceivedChar{0, Lsr::kFramingError};
  bool bits[16];
  const unsigned n = FrameBits(tx);
  unsigned length = 0;
  bits[length++] = false;
  for (unsigned i = 0; i < tx.DataBits(); ++i) bits[length++] = (value >> i) & 1;
  if (tx.HasParity()) bits[length++] = ParityBit(tx, value);
  while (length < n) bits[length++] = true;
  for (unsigned i = 0; i < n; ++i) bits[i] ^= ((flipped >> i) & 1) != 0;
  // Where the frame ends, in the sender's bit times: a half stop bit is half.
  const double end = n - ((tx.StopHalfBits() % 2) ? 0.5 : 0.0);
  auto level = [&](double t) {
    if (t < 0 || t >= end) return true;  // marking before and after
    return bits[static_cast<unsigned>(t)];
  };

  unsigned start = 0;
  while (start < n && bits[start]) ++start;
  if (start == n) return std::nullopt;  // no falling edge: nothing to receive

  // The receiver's bit time in the sender's; it samples bit j at the 8th of
  // its 16 ticks, (j + 1/2) of its bit times after the falling edge.
  const double ratio = static_cast<double>(rx.divisor) / tx.divisor / (1.0 + skew);
  auto sample = [&](unsigned j) { return level(start + (2.0 * j + 1) * ratio / 2.0); };

  return DecodeSampledFrame(rx, sample);
}

// Under the simulator its seed fixes the faults as it fixes the schedule, so
// that a replay of the seed meets the same noise; otherwise the line's own.
std::uint64_t EffectiveFaultSeed(std::uint64_t configured) {
  return machine::sim_choices::On() ? machine::sim_choices::LineFaultSeed() : configured;
}

LineFaultInjector::LineFaultInjector(const LineFaults& faults, std::uint64_t stream)
    : faults_(faults), generator_(EffectiveFaultSeed(faults.seed), stream) {
  faults_.seed = EffectiveFaultSeed(faults.seed);
}

CrossedChar LineFaultInjector::Cross(const LineFormat& tx, std::uint8_t value, const LineFormat& rx) {
  const bool drop = generator_.Chance(faults_.dropRate);
  const bool overrun = generator_.Chance(faults_.overrunRate);
  const bool held = generator_.Chance(faults_.breakRate);
  std::uint32_t flipped = 0;
  if (faults_.bitErrorRate > 0) {
    for (unsigned i = 0, n = FrameBits(tx); i < n; ++i) {
      if (generator_.Chance(faults_.bitErrorRate)) flipped |= 1u << i;
    }
  }
  CrossedChar out;
  if (generator_.Chance(faults_.glitchRate)) out.glitch = static_cast<std::uint8_t>(1u << generator_.Below(4));
  if (drop) {
    out.fate = CrossedChar::Fate::kDropped;
  } else if (overrun) {
    out.fate = CrossedChar::Fate::kOverrun;
  } else if (held) {
    out.received = {0, Lsr::kBreak};
  } else if (auto sampled = SampleFrame(tx, value, rx, faults_.clockSkew, flipped)) {
    out.received = *sampled;
    out.unseen = flipped != 0 && sampled->errors == 0 && sampled->value != (value & rx.DataMask());
  } else {
    out.fate = CrossedChar::Fate::kNoStart;
  }
  return out;
}

}  // namespace machine::uart16550
