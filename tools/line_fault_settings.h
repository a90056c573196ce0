// A port's line faults and its cable's wiring, as its host key
// Host\Ports\<name> gives them and as a --line option spells them:
//   "BitErrorRate", "DropRate", "OverrunRate", "BreakRate", "GlitchRate"
//       texts, each a probability 0..1 (per bit for the first, per
//       character for the others), e.g. "1e-5"
//   "ClockOffset"  text, the receiver's clock off its rate in percent,
//       -50..50, e.g. "-3.5" (a 16550 holds 8N1 to about 5 %)
//   "FaultSeed"    dword, the seed of the port's fault draws
//   "Wiring"       text, which outputs of the far end (the port's own on a
//       loopback plug) drive which of the port's inputs: "null-modem" (the
//       default: rts-cts+dtr-dsr+dtr-dcd), "none", or pairs OUT-IN joined
//       by '+', OUT one of dtr, rts, out1, out2, IN one of cts, dsr, ri, dcd
// The faults are of what reaches the port's receiver from the line.
#pragma once

#include <cstdint>
#include <string>

#include "tools/host_config.h"

namespace tools {

// False with *why (the reason alone) when the text is not a wiring.
bool ParseWiring(const std::string& text, machine::uart16550::LineMapping* wiring, std::string* why);

// Reads the values above from `values` (the port's host key) into the
// port's faults and wiring; false with *error naming the key, the value and
// the reason (also for faults or a wiring on a line that cannot have them).
bool ReadLineSideFaults(TypedValues& values, const std::string& key, PortConfig* port, std::string* error);

// "ber=1e-5,seed=7,..." (the options after a --line endpoint: ber, drop,
// overrun, break, glitch, clock, seed, wiring) written as the values above
// into `key`; false with *why naming the option at fault.
bool ApplyLineFaultOptions(const std::string& options, const std::string& key, std::string* why);

// Tells the line sides of one seed apart: the same port draws the same.
std::uint64_t FaultStream(const std::string& portName);

}  // namespace tools
