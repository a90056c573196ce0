// A port's pins as a value-change dump (vcd_writer.h): TX, RX, RTS, CTS,
// DTR, DSR, DCD, RI and the interrupt output IRQ, in nanoseconds of the
// line's clock from just before the start of the recording (kLeadIn, so
// that every change follows the initial values) to a character time after
// the last change (so that a decoder sees the line idle again).
//
// TX and RX carry the line's logic level (1: marking, idle), each character
// drawn bit by bit in its framing (start bit, data bits from the lowest,
// parity, stop bits), a break as the line held at 0; so a logic analyser's
// UART decoder reads the characters, their parity errors and the breaks
// back from them. The modem lines and IRQ are 1 while asserted. On a paced
// line the times are the line's own, exact on the virtual clock; on an
// unpaced line characters have no time of their own and are drawn one
// after the other from when they went.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "machine/uart16550/line_recorder.h"
#include "machine/uart16550/vcd_writer.h"

namespace machine::uart16550 {

class VcdTrace final : public LineRecorder {
 public:
  enum Signal : std::size_t { kTx, kRx, kRts, kCts, kDtr, kDsr, kDcd, kRi, kIrq, kSignalCount };
  static const std::array<const char*, kSignalCount> kSignalNames;

  // `out` must outlive the trace; `port` names the dump's scope.
  VcdTrace(std::ostream& out, const std::string& port);

  // The levels one character puts on a line, from `start`: (time, level)
  // at each bit that changes it, ending with the stop bits' rise.
  static std::vector<std::pair<TimePoint, bool>> CharacterEdges(std::uint8_t value, const LineFormat& format,
                                                                TimePoint start);

  static constexpr Duration kLeadIn = std::chrono::microseconds(1);

  std::uint64_t Late() const { return writer_.Late(); }

 protected:
  void Begin(const PortState& state, TimePoint start) override;
  void Write(const LineEvent& event) override;
  void End(TimePoint last) override;
  void Sync(TimePoint upTo) override;

 private:
  void Set(TimePoint at, Signal signal, bool value);
  void WriteEdgesUpTo(TimePoint upTo);

  std::string port_;
  VcdWriter writer_;
  TimePoint origin_{};
  // Per direction: where the last character or break drawn ends, and
  // whether a break holds the line.
  std::array<TimePoint, 2> drawnTo_{};
  std::array<bool, 2> breakOn_{};
  Duration longest_{0};  // the longest character time seen
  // Edges not yet written, in time order.
  std::multimap<TimePoint, std::pair<Signal, bool>> edges_;
};

}  // namespace machine::uart16550
