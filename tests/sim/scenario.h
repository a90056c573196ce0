// Scenarios for the deterministic simulator: small programs against the
// application API on the virtual clock with the fiber scheduler, run under a
// seed that reaches every choice the machine leaves open (sim_choices.h).
// After each run its invariants are checked: no byte lost, duplicated or
// reordered without an error that reports it; every wait returned within its
// bound; the streams finished (no deadlock, no flow left stopped); every
// handle and platform resource released. A run is a function of its scenario
// and seed: the same seed gives the same trace hash.
//
// Over a noisy cable (Noise) the seed fixes the line faults too, and the
// stream may differ from what was written as far as the application was
// told: a changed byte needs CE_FRAME, CE_RXPARITY or CE_BREAK, a lost one
// CE_OVERRUN, from the ClearCommError after the driver took it in. Two
// faults no receiver can report are let through only as counted by the
// 16550 model: a character lost on the line (its `dropped`, with a drop or
// bit error rate set) and one changed with no error bit (its `unseen`: an
// even number of flipped bits, or a lost start bit that frames well).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class Flow { kRtsCts, kXonXoff };

// A noisy cable: the line faults of what COM1 and COM2 each receive, as
// their host keys set them (probabilities; all zero: a clean cable). Under a
// seed the faults are drawn from it; under seed 0 from `seed`. A noisy
// scenario runs its ports at even parity so that one flipped bit shows.
struct Noise {
  double bitErrorRate = 0;
  double dropRate = 0;
  double overrunRate = 0;
  double breakRate = 0;
  double glitchRate = 0;
  std::uint32_t seed = 0;

  bool Any() const {
    return bitErrorRate > 0 || dropRate > 0 || overrunRate > 0 || breakRate > 0 || glitchRate > 0;
  }
};

struct Scenario {
  const char* name;
  const char* summary;
  Flow flow;
  std::size_t bytesEachWay;  // COM1 to COM2 and back, in chunks
  bool oneWay;               // COM1 to COM2 only
  std::size_t chunk;
  // The readers take up to this many bytes a read, then pause this long:
  // under the line's rate (11.5 bytes a ms at 115200) they fall behind and
  // the flow control turns over.
  unsigned readPiece;
  unsigned readerPauseMs;
  // The receive flow's limits in a ring of 2048: the peer is stopped once
  // the free room falls to xoffLim, and let go once the ring holds xonLim.
  unsigned xoffLim;
  unsigned xonLim;
  // The platform priority of the streams' readers and writers (0: the
  // platform's default for applications); the interrupt thread's is 159.
  int streamPriority;
  // A second thread aborts COM1's writes in progress (PURGE_TXABORT with
  // PURGE_TXCLEAR) every this many ms; 0: never.
  unsigned abortEveryMs;
  // The writer starts no write while an abort is under way (an application
  // lock around the purge and each write's start and end).
  bool abortsBetweenWrites;
  // Rounds of COM3's churn (open, settings, purge, break, power off and on,
  // close) beside the streams; 0: COM3 idle.
  unsigned churnRounds;
  // A fault of the driver known to break the scenario (null: none): the
  // tests and a default simulate run leave it out and say so.
  const char* knownFault;
  Noise noise = {};
};

const std::vector<Scenario>& Scenarios();
// Null for an unknown name.
const Scenario* FindScenario(const std::string& name);

struct RunOptions {
  std::string tracePath;  // non-empty: every trace entry, one a line
  std::string vcdPrefix;  // non-empty: PREFIX-COMn.vcd for each port
};

// What the line did to the characters one port received (its model's
// counters), and what the checker made of the stream that came.
struct LineTally {
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;  // lost on the line: no receiver can tell
  std::uint64_t unseen = 0;   // changed with no error bit to show it
  std::uint64_t framingErrors = 0;
  std::uint64_t parityErrors = 0;
  std::uint64_t breaks = 0;
  std::uint64_t overruns = 0;
  std::uint64_t glitches = 0;  // modem inputs that pulsed
  // The stream against what was written: bytes lost, changed, and extra.
  std::uint64_t lost = 0;
  std::uint64_t changed = 0;
  std::uint64_t extra = 0;

  bool operator==(const LineTally& other) const;
  LineTally& operator+=(const LineTally& other);
};

// Byte j of chunk i of a stream: the chunks alternate in the top bit, so
// that a chunk's received prefix cannot run on into the next, and no byte
// is XON or XOFF.
std::uint8_t ChunkByte(std::size_t chunk, std::size_t j);

// An error ClearCommError told (CE_ bits) of the characters the driver took
// in since the call before: those from byte `from` of the stream up to
// `to`, read meanwhile or waiting in its ring.
struct ToldError {
  std::size_t from;
  std::size_t to;
  std::uint32_t errors;
};

// Checks a stream received over a noisy cable against the chunks written
// (`written[i]` bytes of chunk i): each difference must be of a fault the
// cable has set, and told, or one no receiver can tell (lost on the line,
// changed with no error bit) within the counts of such in `tally`, which
// gains what the check found (lost, changed, extra). `errors`: all the CE_
// bits told. One line per broken invariant, each starting with `name`.
std::vector<std::string> CheckNoisyStream(const std::string& name, const std::vector<std::size_t>& written,
                                          const std::vector<std::uint8_t>& received,
                                          const std::vector<ToldError>& reports, std::uint32_t errors,
                                          const Noise& noise, LineTally& tally);

// "received R, dropped D, unseen U, framing F, parity P, breaks B, overruns O,
// glitches G; lost L, changed C, extra E" of the stream.
std::string Describe(const LineTally& tally);

struct Outcome {
  bool ran = false;  // the host was built and the run took place
  std::uint64_t hash = 0;
  std::uint64_t entries = 0;
  std::uint64_t draws = 0;    // the seed's choices asked for
  double lineSeconds = 0;     // virtual time the run took
  LineTally toCom2;           // what COM2 received of COM1's stream
  LineTally toCom1;           // and COM1 of COM2's
  std::vector<std::string> failures;  // one line per broken invariant
};

// Runs the scenario once under `seed` (0: the machine's own order). Needs
// the fiber scheduler; builds and tears down the whole host.
Outcome Run(const Scenario& scenario, std::uint64_t seed, const RunOptions& options = {});

// The command that replays the run exactly, from the build directory.
std::string ReplayCommand(const Scenario& scenario, std::uint64_t seed);

}  // namespace sim
