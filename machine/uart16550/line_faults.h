// Faults of one line side, as a noisy or badly matched line would make them:
// what the receiver of a port samples of each character that crosses to it,
// drawn from a seeded generator so that a run repeats. The default settings
// are no fault at all, and a line side without faults draws nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "machine/uart16550/line_format.h"

namespace machine::uart16550 {

struct LineFaults {
  // Each a probability in [0, 1].
  double bitErrorRate = 0;  // per bit of a frame (start, data, parity, stop), inverted
  double dropRate = 0;      // per character: lost on the line, the receiver never sees it
  double overrunRate = 0;   // per character: lost in the receiver as if it was read too late (OE)
  double breakRate = 0;     // per character: the line held at space for the whole character instead
  double glitchRate = 0;    // per character: one modem input (CTS, DSR, RI or DCD) pulses
  // The receiver's clock against its nominal rate: +0.03 runs 3 % fast.
  double clockSkew = 0;
  // The generator's seed; while the simulator has a seed of its own
  // (sim_choices.h), the faults are drawn from that instead.
  std::uint64_t seed = 0;

  bool Drawn() const {
    return bitErrorRate > 0 || dropRate > 0 || overrunRate > 0 || breakRate > 0 || glitchRate > 0;
  }
  bool Any() const { return Drawn() || clockSkew != 0; }
};

// xoshiro256** seeded through splitmix64 from (seed, stream): the same
// numbers on every host, and two line sides with one seed still draw apart.
class FaultGenerator {
 public:
  FaultGenerator(std::uint64_t seed, std::uint64_t stream);
  std::uint64_t Next();
  // True with probability p; draws nothing when p <= 0.
  bool Chance(double p);
  // Uniform in [0, n), n > 0.
  unsigned Below(unsigned n);

 private:
  std::uint64_t s_[4];
};

// The sender's frame as bits in time order: bit 0 the start bit, then the
// data bits LSB first, the parity bit, the stop bits (a half stop bit counts
// as one). `flipped` has bit i set where noise inverted frame bit i.
unsigned FrameBits(const LineFormat& format);

// What a receiver framed by `rx`, its clock off by `skew`, samples of
// `value` sent framed by `tx` with the frame bits in `flipped` inverted. The
// receiver starts at the first falling edge it finds (a start bit turned to
// mark makes it start at a later space bit, or not at all: nullopt), then
// samples each of its bits at the middle on its own 16x clock, so that the
// accumulated drift picks which of the sender's bits it sees; after the
// frame the line is marking.
std::optional<ReceivedChar> SampleFrame(const LineFormat& tx, std::uint8_t value, const LineFormat& rx,
                                        double skew, std::uint32_t flipped);

// The seed a line side's faults are drawn from: the simulator's
// LineFaultSeed() while it has a seed, else `configured`.
std::uint64_t EffectiveFaultSeed(std::uint64_t configured);

// One character crossing a faulty line side.
struct CrossedChar {
  enum class Fate : std::uint8_t { kReceived, kDropped, kOverrun, kNoStart };
  Fate fate = Fate::kReceived;
  ReceivedChar received{};
  // MSR delta bits (Msr::kDeltas) of a modem input that pulsed meanwhile.
  std::uint8_t glitch = 0;
  // Received, changed by the noise, and with no error bit: what the
  // receiver's framing and parity cannot see (an even number of flipped
  // bits, or a start bit lost to a later space that happens to frame well).
  bool unseen = false;
};

class LineFaultInjector {
 public:
  // `stream` tells the line sides of one seed apart.
  // Its seed is EffectiveFaultSeed(faults.seed), taken now: the
  // simulator's seed is set before the run's lines are joined.
  LineFaultInjector(const LineFaults& faults, std::uint64_t stream);
  // As given, with the seed the faults are drawn from.
  const LineFaults& Settings() const { return faults_; }
  // Draws, in this order and each only when its rate is set: drop, overrun,
  // break, the bit errors of the frame, a modem glitch.
  CrossedChar Cross(const LineFormat& tx, std::uint8_t value, const LineFormat& rx);

 private:
  LineFaults faults_;
  FaultGenerator generator_;
};

}  // namespace machine::uart16550
