// A port's traffic as text, as a serial server's trace file gives it: each
// direction's bytes as a hex and text dump, up to 16 a line, with the port's
// events between them (settings, modem lines, breaks, errors, overruns).
//
//   # COM1 traffic trace, started 2027-01-01 16:58:13.123456 UTC
//   # seconds of the line's clock since then; TX: sent by the port, RX: received by it
//        0.000000000    settings 9600 8E1
//        0.000000000    out DTR on, RTS on, OUT1 off, OUT2 on
//        0.000000000    in CTS on, DSR on, DCD on, RI off
//        0.001250000 TX 48 65 6c 6c 6f 0d 0a                              |Hello..|
//        0.012000000 RX 41                                                |A|  parity error
//        0.013000000 RX break
//        0.020000000    in DSR off, DCD off
//
// A TX byte is timed from its start bit, an RX byte from when the receiver
// took it (the end of its stop bits). Bytes of one direction share a line
// while each follows the last within two character times (kMinJoinGap at
// least, for a writer that sends in small bursts) and no event
// happens between them (the other direction's bytes may); a byte with an
// error has a line of its own. Lines stand in the order of their first
// byte. The
// interrupt output is left out (the value-change dump has it).
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "machine/uart16550/line_recorder.h"

namespace machine::uart16550 {

class TrafficTrace final : public LineRecorder {
 public:
  static constexpr std::size_t kBytesPerLine = 16;
  static constexpr Duration kMinJoinGap = std::chrono::milliseconds(1);

  // `out` must outlive the trace; `port` names it in the header.
  TrafficTrace(std::ostream& out, const std::string& port);

  // "9600 8N1", "115200 7E2", "stopped 8N1" for divisor 0.
  static std::string SettingsText(const LineFormat& format);

 protected:
  void Begin(const PortState& state, TimePoint start) override;
  void Write(const LineEvent& event) override;
  void End(TimePoint last) override;
  void Sync(TimePoint upTo) override;

 private:
  void Line(TimePoint at, const char* direction, const std::string& text);
  void DumpLine(TimePoint at, LineObserver::Direction direction, const std::vector<std::uint8_t>& bytes,
                const std::string& note);
  // Writes direction's waiting bytes, after the other's if they began earlier.
  void FlushGroup(LineObserver::Direction direction);
  void FlushGroups();

  std::ostream& out_;
  std::string port_;
  TimePoint origin_{};
  std::uint8_t outputs_ = 0;
  std::uint8_t inputs_ = 0;
  // Per direction, bytes waiting to be dumped together.
  struct Group {
    std::vector<std::uint8_t> bytes;
    TimePoint start{};
    TimePoint last{};
    Duration gap{0};
  };
  std::array<Group, 2> groups_;
  Duration receiveCharacter_{0};  // at the port's own settings
};

}  // namespace machine::uart16550
