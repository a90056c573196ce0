/*
 * Turns a port's observer calls into one time-ordered stream for a derived recorder. Each callback
 * packs its arguments into a LineEvent and passes it to Add, which queues it by time and writes
 * whatever has fallen a full window behind the latest event. Attached must come first, since
 * events arriving before it or after Close are discarded. One mutex covers the queue, the times
 * and the derived class's hooks.
 */
#include "machine/uart16550/line_recorder.h"

#include <algorithm>

namespace machine::uart16550 {

void LineRecorder::Attached(const PortState& state, TimePoint now) {
  std::lock_guard<MachineMutex> lock(mutex_);
  if (begun_ || closed_) return;
  begun_ = true;
  latest_ = now;
  last_ = now;
  longest_ = state.format.CharacterTime();
  // At divisor 12 with 8 data bits, no parity and one stop bit, a character takes about 1.04 ms,
  // so 40 take 42 ms and the 100 ms minimum holds; at divisor 384 they take 1.33 s, which becomes
  // the window.
  window_ = std::max(kMinWindow, longest_ * kWindowCharacters);
  Begin(state, now);
}

void LineRecorder::LineCharacter(Direction direction, std::uint8_t value, const LineFormat& format, TimePoint end) {
  LineEvent event;
  event.kind = LineEvent::Kind::kCharacter;
  event.direction = direction;
  event.value = value;
  event.format = format;
  const Duration time = format.CharacterTime();
  event.at = end - time;
  event.end = end;
  std::lock_guard<MachineMutex> lock(mutex_);
  // The far end's framing counts for how late its characters may come.
  if (time > longest_) {
    longest_ = time;
    window_ = std::max(window_, longest_ * kWindowCharacters);
  }
  Add(event);
}

void LineRecorder::LineBreak(Direction direction, bool on, TimePoint at) {
  LineEvent event;
  event.kind = LineEvent::Kind::kBreak;
  event.direction = direction;
  event.on = on;
  event.at = at;
  std::lock_guard<MachineMutex> lock(mutex_);
  Add(event);
}

void LineRecorder::Received(const ReceivedChar& c, TimePoint at) {
  LineEvent event;
  event.kind = LineEvent::Kind::kReceived;
  event.direction = Direction::kRx;
  event.value = c.value;
  event.errors = c.errors;
  event.at = at;
  std::lock_guard<MachineMutex> lock(mutex_);
  Add(event);
}

void LineRecorder::Overrun(std::uint64_t lost, TimePoint at) {
  LineEvent event;
  event.kind = LineEvent::Kind::kOverrun;
  event.direction = Direction::kRx;
  event.count = lost;
  event.at = at;
  std::lock_guard<MachineMutex> lock(mutex_);
  Add(event);
}

void LineRecorder::SettingsChanged(const LineFormat& format, TimePoint at) {
  LineEvent event;
  event.kind = LineEvent::Kind::kSettings;
  event.format = format;
  event.at = at;
  std::lock_guard<MachineMutex> lock(mutex_);
  const Duration time = format.CharacterTime();
  // The window only grows: after a switch to a faster setting, characters sent at the slower one
  // may still be reported.
  if (time > longest_) {
    longest_ = time;
    window_ = std::max(window_, longest_ * kWindowCharacters);
  }
  Add(event);
}

void LineRecorder::OutputsChanged(std::uint8_t outputs, TimePoint at) {
  LineEvent event;
  event.kind = LineEvent::Kind::kOutputs;
  event.levels = outputs;
  event.at = at;
  std::lock_guard<MachineMutex> lock(mutex_);
  Add(event);
}

void LineRecorder::InputsChanged(std::uint8_t inputs, TimePoint at) {
  LineEvent event;
  event.kind = LineEvent::Kind::kInputs;
  event.direction = Direction::kRx;
  event.levels = inputs;
  event.at = at;
  std::lock_guard<MachineMutex> lock(mutex_);
  Add(event);
}

void LineRecorder::InterruptChanged(bool high, TimePoint at) {
  LineEvent event;
  event.kind = LineEvent::Kind::kInterrupt;
  event.on = high;
  event.at = at;
  std::lock_guard<MachineMutex> lock(mutex_);
  Add(event);
}

void LineRecorder::Add(const LineEvent& event) {
  if (!begun_ || closed_) return;
  // Inserting at the upper bound places an event behind those already queued for the same time.
  pending_.emplace_hint(pending_.upper_bound(event.at), event.at, event);
  // A late event leaves latest_ alone, so the write limit does not move back; if it is already
  // older than the window, the call below writes it at once.
  if (event.at > latest_) latest_ = event.at;
  if (event.end > last_) last_ = event.end;
  WriteUpTo(latest_ - window_);
}

void LineRecorder::WriteUpTo(TimePoint lineTime) {
  // The upper bound makes the limit inclusive: an event exactly at lineTime is written too.
  auto end = pending_.upper_bound(lineTime);
  for (auto it = pending_.begin(); it != end; ++it) Write(it->second);
  pending_.erase(pending_.begin(), end);
}

void LineRecorder::FlushBefore(TimePoint lineTime) {
  std::lock_guard<MachineMutex> lock(mutex_);
  if (!begun_ || closed_) return;
  WriteUpTo(lineTime);
  Sync(lineTime);
}

void LineRecorder::Close() {
  std::lock_guard<MachineMutex> lock(mutex_);
  if (!begun_ || closed_) return;
  WriteUpTo(TimePoint::max());
  closed_ = true;
  // latest_ holds a character's start, so one running from 10 to 11 ms must end the recording at
  // 11, which last_ supplies.
  End(std::max(latest_, last_));
}

Duration LineRecorder::LongestCharacter() const {
  std::lock_guard<MachineMutex> lock(mutex_);
  return longest_;
}

}  // namespace machine::uart16550
