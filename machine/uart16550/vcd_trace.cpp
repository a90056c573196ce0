/*
 * Turns a port's line events into timed one-bit changes for a VcdWriter. Begin fixes the time
 * origin and the starting levels, Write expands events into edges queued in edges_, and End drains
 * the queue and closes the dump. The queue is needed because a character's edges lie ahead of its
 * event, and changes on other pins may fall between them. Until End, an edge goes out only once a
 * later event or a Sync reaches its time.
 */
#include "machine/uart16550/vcd_trace.h"

#include <algorithm>
#include <ctime>

#include "machine/uart16550/registers.h"

namespace machine::uart16550 {

namespace {

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

VcdWriter::Header HeaderFor(const std::string& port) {
  VcdWriter::Header header;
  header.date = Today();
  header.version = "comhost";
  header.comment = port + ": TX and RX at the line's logic level (1 marking), the modem lines and IRQ 1 while asserted";
  // Set passes nanosecond counts, so this unit and its conversion must change together.
  header.timescale = "1 ns";
  header.scope = port;
  return header;
}

}  // namespace

// In the order of Signal, whose values index the writer's signals.
const std::array<const char*, VcdTrace::kSignalCount> VcdTrace::kSignalNames = {
    "TX", "RX", "RTS", "CTS", "DTR", "DSR", "DCD", "RI", "IRQ"};

VcdTrace::VcdTrace(std::ostream& out, const std::string& port)
    : port_(port), writer_(out, HeaderFor(port), std::vector<std::string>(kSignalNames.begin(), kSignalNames.end())) {}

std::vector<std::pair<TimePoint, bool>> VcdTrace::CharacterEdges(std::uint8_t value, const LineFormat& format,
                                                                 TimePoint start) {
  std::vector<std::pair<TimePoint, bool>> edges;
  const unsigned halfBits = format.FrameHalfBits();
  const Duration frame = format.CharacterTime();
  if (frame <= Duration(0)) return edges;
  // Bit k starts 2k half bits into the frame: start, data, parity, stop.
  std::vector<bool> bits{false};
  for (unsigned i = 0; i < format.DataBits(); ++i) bits.push_back(((value >> i) & 1) != 0);
  if (format.HasParity()) bits.push_back(ParityBit(format, value));
  bits.push_back(true);
  // The line is taken to idle at 1, so the start bit gives the first edge. 0x41 with 8 data bits
  // and no parity is sent as 0 10000010 1, hence edges at bits 0, 1, 2, 7, 8 and 9.
  bool level = true;
  for (unsigned k = 0; k < bits.size(); ++k) {
    if (bits[k] == level) continue;
    level = bits[k];
    // Multiplying before dividing, and counting from the frame's start, keeps rounding from adding
    // up over the bits: with 20 half bits, bit 9 starts at frame * 18 / 20.
    edges.emplace_back(start + frame * (2 * k) / halfBits, level);
  }
  return edges;
}

void VcdTrace::Begin(const PortState& state, TimePoint start) {
  // An event at `start` lands at 1000 ns in the dump, the initial values at 0.
  origin_ = start - kLeadIn;
  drawnTo_ = {start, start};
  longest_ = state.format.CharacterTime();
  std::vector<bool> initial(kSignalCount, false);
  initial[kTx] = !state.txBreak;
  initial[kRx] = true;
  initial[kRts] = (state.outputs & Mcr::kRts) != 0;
  initial[kDtr] = (state.outputs & Mcr::kDtr) != 0;
  initial[kCts] = (state.inputs & Msr::kCts) != 0;
  initial[kDsr] = (state.inputs & Msr::kDsr) != 0;
  initial[kDcd] = (state.inputs & Msr::kDcd) != 0;
  initial[kRi] = (state.inputs & Msr::kRi) != 0;
  initial[kIrq] = state.irq;
  breakOn_ = {state.txBreak, false};
  writer_.Begin(initial);
}

void VcdTrace::Set(TimePoint at, Signal signal, bool value) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - origin_).count();
  writer_.Change(ns < 0 ? 0 : static_cast<std::uint64_t>(ns), signal, value);
}

void VcdTrace::WriteEdgesUpTo(TimePoint upTo) {
  // Edges at `upTo` itself are included, and those of equal time go out in the order they were
  // queued.
  auto due = edges_.upper_bound(upTo);
  for (auto it = edges_.begin(); it != due; ++it) Set(it->first, it->second.first, it->second.second);
  edges_.erase(edges_.begin(), due);
}

void VcdTrace::Sync(TimePoint upTo) {
  WriteEdgesUpTo(upTo);
  writer_.Flush();
}

void VcdTrace::Write(const LineEvent& event) {
  // Every edge before this event's time is final: later events start later.
  WriteEdgesUpTo(event.at);
  const int side = static_cast<int>(event.direction);
  const Signal line = event.direction == LineObserver::Direction::kTx ? kTx : kRx;
  switch (event.kind) {
    case LineEvent::Kind::kCharacter: {
      // A line held at 0 can't show a character's bits, so this one leaves no edges and doesn't
      // move drawnTo_.
      if (breakOn_[side]) break;
      // Drawn after what went before on the same line (an unpaced line, a
      // character finishing after a break).
      const TimePoint start = std::max(event.at, drawnTo_[side]);
      for (const auto& edge : CharacterEdges(event.value, event.format, start)) {
        edges_.emplace(edge.first, std::make_pair(line, edge.second));
      }
      drawnTo_[side] = start + event.format.CharacterTime();
      longest_ = std::max(longest_, event.format.CharacterTime());
      break;
    }
    case LineEvent::Kind::kBreak:
      breakOn_[side] = event.on;
      // A break waits for the end of the character still being drawn, and its release can't come
      // before its start.
      edges_.emplace(std::max(event.at, drawnTo_[side]), std::make_pair(line, !event.on));
      drawnTo_[side] = std::max(event.at, drawnTo_[side]);
      break;
    case LineEvent::Kind::kOutputs:
      // Both pins are queued even if only one changed; the writer drops a value that a signal
      // already has.
      edges_.emplace(event.at, std::make_pair(kRts, (event.levels & Mcr::kRts) != 0));
      edges_.emplace(event.at, std::make_pair(kDtr, (event.levels & Mcr::kDtr) != 0));
      break;
    case LineEvent::Kind::kInputs:
      edges_.emplace(event.at, std::make_pair(kCts, (event.levels & Msr::kCts) != 0));
      edges_.emplace(event.at, std::make_pair(kDsr, (event.levels & Msr::kDsr) != 0));
      edges_.emplace(event.at, std::make_pair(kDcd, (event.levels & Msr::kDcd) != 0));
      edges_.emplace(event.at, std::make_pair(kRi, (event.levels & Msr::kRi) != 0));
      break;
    case LineEvent::Kind::kInterrupt:
      edges_.emplace(event.at, std::make_pair(kIrq, event.on));
      break;
    case LineEvent::Kind::kSettings:
      longest_ = std::max(longest_, event.format.CharacterTime());
      break;
    default:
      break;  // what the receiver made of the line is the decoder's to say
  }
}

void VcdTrace::End(TimePoint last) {
  // A character's stop bits outlast its final edge, so drawnTo_ counts here as well as the edges.
  TimePoint end = std::max(last, std::max(drawnTo_[0], drawnTo_[1]));
  for (const auto& edge : edges_) {
    Set(edge.first, edge.second.first, edge.second.second);
    end = std::max(end, edge.first);
  }
  edges_.clear();
  end += std::max(longest_, kLeadIn);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - origin_).count();
  writer_.Finish(ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
}

}  // namespace machine::uart16550
