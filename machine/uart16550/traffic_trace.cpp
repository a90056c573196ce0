/*
 * Turns a port's recorded events into trace text. Begin writes the header and the starting state,
 * Write takes the events one at a time, and End writes what is left. Error-free bytes are not
 * written as they come: they wait in one Group per direction until a byte cannot join, another
 * traced event arrives, or Sync finds that time has passed them by. Begin must come first, since
 * it sets the time origin and the modem levels against which later changes are told.
 */
#include "machine/uart16550/traffic_trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "machine/uart16550/registers.h"

namespace machine::uart16550 {

namespace {

// The position in each table is the bit number less the shift given to Levels, so the order of the
// names matters.
constexpr const char* kOutputNames[] = {"DTR", "RTS", "OUT1", "OUT2"};  // MCR bits 0-3
constexpr const char* kInputNames[] = {"CTS", "DSR", "RI", "DCD"};      // MSR bits 4-7

// The lines whose bit in `changed` is set, with their levels in `levels`.
std::string Levels(const char* const names[4], unsigned shift, std::uint8_t levels, std::uint8_t changed) {
  std::string text;
  for (unsigned i = 0; i < 4; ++i) {
    // With shift 4, changed 0xA0 and levels 0x10 pick bits 5 and 7, both clear in levels: "DSR
    // off, DCD off".
    const unsigned bit = 1u << (i + shift);
    if (!(changed & bit)) continue;
    if (!text.empty()) text += ", ";
    text += names[i];
    text += (levels & bit) ? " on" : " off";
  }
  return text;
}

std::string WallClockNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Only the part below a second is kept; the format pads it to six digits, so 42 becomes
  // ".000042".
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%06lld UTC", static_cast<long long>(micros));
  return text;
}

std::string ErrorText(std::uint8_t errors) {
  // Stays empty when neither bit is set, and DumpLine then adds no note.
  std::string text;
  if (errors & Lsr::kParityError) text += "parity error";
  if (errors & Lsr::kFramingError) text += text.empty() ? "framing error" : ", framing error";
  return text;
}

}  // namespace

TrafficTrace::TrafficTrace(std::ostream& out, const std::string& port) : out_(out), port_(port) {}

std::string TrafficTrace::SettingsText(const LineFormat& format) {
  std::string text;
  // Tested first, because the remainder below would divide by zero.
  if (format.divisor == 0) {
    text = "stopped";
  } else {
    char rate[32];
    const double baud = format.BaudRate();
    // A divisor that divides the clock evenly gives a whole rate; others are shown with two
    // decimals.
    if (kBaudClock % format.divisor == 0) {
      std::snprintf(rate, sizeof rate, "%u", static_cast<unsigned>(kBaudClock / format.divisor));
    } else {
      std::snprintf(rate, sizeof rate, "%.2f", baud);
    }
    text = rate;
  }
  char parity = 'N';
  if (format.HasParity()) {
    const bool even = (format.lcr & Lcr::kEvenParity) != 0;
    // Stick parity sends the parity bit fixed: 1 (mark) with odd, 0 (space) with even.
    parity = (format.lcr & Lcr::kStickParity) ? (even ? 'S' : 'M') : (even ? 'E' : 'O');
  }
  const unsigned stopHalves = format.StopHalfBits();
  // The count is in half bits: 2 is one stop bit, 3 is one and a half, and anything else prints as
  // 2.
  text += ' ' + std::to_string(format.DataBits()) + parity + (stopHalves == 2 ? "1" : stopHalves == 3 ? "1.5" : "2");
  return text;
}

void TrafficTrace::Line(TimePoint at, const char* direction, const std::string& text) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - origin_).count();
  // An event timed before the origin is shown at zero, as a negative remainder would garble the
  // fraction. 1250000 ns prints as 0.001250000, its whole seconds padded to six columns.
  const long long clamped = ns < 0 ? 0 : ns;
  char time[40];
  std::snprintf(time, sizeof time, "%6lld.%09lld", clamped / 1000000000, clamped % 1000000000);
  out_ << time << ' ' << direction << ' ' << text << '\n';
}

void TrafficTrace::DumpLine(TimePoint at, LineObserver::Direction direction, const std::vector<std::uint8_t>& bytes,
                            const std::string& note) {
  std::string hex;
  std::string printable;
  for (std::uint8_t b : bytes) {
    // Just holds two hex digits, a space and the terminating null.
    char cell[4];
    std::snprintf(cell, sizeof cell, "%02x ", b);
    hex += cell;
    printable += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
  }
  // Pads the hex to 48 columns so that the text column lines up: 5 bytes fill 15 and get 33
  // spaces. Callers pass at most kBytesPerLine bytes; more would be cut off here.
  hex.resize(3 * kBytesPerLine, ' ');
  std::string text = hex + " |" + printable + "|";
  if (!note.empty()) text += "  " + note;
  Line(at, direction == LineObserver::Direction::kTx ? "TX" : "RX", text);
}

void TrafficTrace::FlushGroup(LineObserver::Direction direction) {
  Group& group = groups_[static_cast<int>(direction)];
  if (group.bytes.empty()) return;
  const auto other = direction == LineObserver::Direction::kTx ? LineObserver::Direction::kRx
                                                                : LineObserver::Direction::kTx;
  const Group& second = groups_[static_cast<int>(other)];
  // Keeps the lines in order of their first byte. If TX began at 5 ms and RX at 3 ms, flushing TX
  // writes RX first, even if RX could still have grown; its next byte then starts a new line. The
  // inner call finds this group later than its own, so the recursion stops there.
  if (!second.bytes.empty() && second.start < group.start) FlushGroup(other);
  DumpLine(group.start, direction, group.bytes, "");
  group.bytes.clear();
}

void TrafficTrace::FlushGroups() {
  FlushGroup(LineObserver::Direction::kTx);
  // Needed although the call above may have written RX already: an empty group is simply skipped.
  FlushGroup(LineObserver::Direction::kRx);
}

void TrafficTrace::Begin(const PortState& state, TimePoint start) {
  origin_ = start;
  // The levels as last told; Write compares later modem events with them to name only the lines
  // that moved.
  outputs_ = state.outputs;
  inputs_ = state.inputs;
  receiveCharacter_ = state.format.CharacterTime();
  out_ << "# " << port_ << " traffic trace, started " << WallClockNow() << "\n";
  out_ << "# seconds of the line's clock since then; TX: sent by the port, RX: received by it\n";
  Line(start, "  ", "settings " + SettingsText(state.format));
  // The full mask as the changed bits lists the lines whatever their level, so a reader knows the
  // starting state.
  Line(start, "  ", "out " + Levels(kOutputNames, 0, state.outputs, Mcr::kOutputs));
  Line(start, "  ", "in " + Levels(kInputNames, 4, state.inputs, Msr::kInputs));
  if (state.txBreak) Line(start, "TX", "break on");
  out_.flush();
}

void TrafficTrace::Write(const LineEvent& event) {
  using Kind = LineEvent::Kind;
  const bool byte = (event.kind == Kind::kCharacter && event.direction == LineObserver::Direction::kTx) ||
                    (event.kind == Kind::kReceived && event.errors == 0);
  if (event.kind == Kind::kCharacter && event.direction == LineObserver::Direction::kRx) return;  // told as received
  if (event.kind == Kind::kBreak && event.direction == LineObserver::Direction::kRx) return;      // told as received
  // These returns come before FlushGroups, so an event that is left out does not split a dump
  // line.
  if (event.kind == Kind::kInterrupt) return;
  if (byte) {
    // A sent character is cut to its data bits: with 7 of them, 0xC1 is shown as 41.
    const std::uint8_t value =
        event.kind == Kind::kCharacter ? static_cast<std::uint8_t>(event.value & event.format.DataMask()) : event.value;
    Group& group = groups_[static_cast<int>(event.direction)];
    // The gap was set by the previous byte. At 9600 8N1 a character takes about 1.04 ms, so the
    // next may come about 2.08 ms later; at 115200 two characters take about 0.17 ms and
    // kMinJoinGap applies instead.
    const bool joins =
        !group.bytes.empty() && group.bytes.size() < kBytesPerLine && event.at - group.last <= group.gap;
    if (!joins) {
      // Writes the finished group and empties it; it does nothing when the group was empty
      // already.
      FlushGroup(event.direction);
      group.start = event.at;
    }
    group.bytes.push_back(value);
    group.last = event.at;
    // Two character times from one to the next, at the framing it came in
    // (for received bytes, the port's own).
    group.gap = std::max(kMinJoinGap,
                         2 * (event.kind == Kind::kCharacter ? event.format.CharacterTime() : receiveCharacter_));
    return;
  }
  // Bytes that came before this event must stand above it, and bytes after it start new lines.
  FlushGroups();
  switch (event.kind) {
    case Kind::kReceived:
      // A break is told by itself: its value and any other error bits are not shown.
      if (event.errors & Lsr::kBreak) {
        Line(event.at, "RX", "break");
      } else {
        DumpLine(event.at, LineObserver::Direction::kRx, {event.value}, ErrorText(event.errors));
      }
      break;
    case Kind::kBreak:
      Line(event.at, "TX", event.on ? "break on" : "break off");
      break;
    case Kind::kOverrun:
      Line(event.at, "RX",
           "overrun, " + std::to_string(event.count) + (event.count == 1 ? " character" : " characters") + " lost");
      break;
    case Kind::kSettings:
      // Both groups are flushed by now, so the new character time governs only the received bytes
      // that follow.
      receiveCharacter_ = event.format.CharacterTime();
      Line(event.at, "  ", "settings " + SettingsText(event.format));
      break;
    case Kind::kOutputs:
      // The exclusive or leaves the lines that moved: from 0x03 to 0x01 it gives 0x02, told as
      // "RTS off".
      Line(event.at, "  ", "out " + Levels(kOutputNames, 0, event.levels, event.levels ^ outputs_));
      outputs_ = event.levels;
      break;
    case Kind::kInputs:
      Line(event.at, "  ", "in " + Levels(kInputNames, 4, event.levels, event.levels ^ inputs_));
      inputs_ = event.levels;
      break;
    default:
      break;
  }
}

void TrafficTrace::Sync(TimePoint upTo) {
  // Later bytes come after upTo: a group they can no longer join is done.
  for (auto direction : {LineObserver::Direction::kTx, LineObserver::Direction::kRx}) {
    const Group& group = groups_[static_cast<int>(direction)];
    // The comparison is strict because a byte exactly gap after the last still joins, and one may
    // yet come at upTo itself. A full group is written whatever the time.
    if (!group.bytes.empty() && (group.bytes.size() == kBytesPerLine || group.last + group.gap < upTo)) {
      FlushGroup(direction);
    }
  }
  out_.flush();
}

void TrafficTrace::End(TimePoint last) {
  // The waiting bytes go out before the closing line, or they would be missing from the trace.
  FlushGroups();
  Line(last, "  ", "end of trace");
  out_.flush();
}

}  // namespace machine::uart16550
