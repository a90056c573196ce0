/*
 * Keeps one line's queue, break and input levels as a function of time. Paced, Advance shifts
 * queued characters out one character time after another, and Complete logs them or lands them on
 * the current route until Take collects them. Unpaced, characters stay queued until Take pulls
 * them, or are dropped at once when a break is on or nobody receives. Operations that depend on
 * line time first call Advance, so elapsed time is settled under the old state. Touch marks
 * changes for sides that look without the lock.
 */
#include "machine/uart16550/wire.h"

#include <algorithm>

namespace machine::uart16550 {

void WireState::SetTiming(bool paced, const LineFormat& format, TimePoint now) {
  // Time up to now is charged at the old rate and framing; only the rest of the queue gets the new
  // ones.
  Advance(now);
  paced_ = paced;
  format_ = format;
  charTime_ = format.CharacterTime();
  // A character half shifted when the rate changes finishes at the new rate
  // at the latest.
  if (headRemaining_ > charTime_) headRemaining_ = charTime_;
  if (!paced_) DropUnpaced();
  Touch();
}

void WireState::SetConsumerPresent(bool present) {
  consumerPresent_ = present;
  consumerWantsPushes_ = true;  // until the new consumer says otherwise
  Touch();
  if (!present) {
    // What the last consumer left behind is not for the next one.
    landed_[static_cast<int>(Route::kLine)].clear();
    lost_[static_cast<int>(Route::kLine)] = 0;
  }
}

bool WireState::Push(std::uint8_t value, bool native, std::size_t capacity, TimePoint now) {
  Advance(now);
  // Checked after Advance, so characters that have finished by now no longer take up room.
  if (queue_.size() >= capacity) return false;
  // An idle line starts the new character with a full character time instead of a remainder from
  // an earlier one.
  if (queue_.empty()) headRemaining_ = Duration(0);
  queue_.push_back({value, native});
  Touch();
  if (!paced_) DropUnpaced();
  return true;
}

void WireState::ReplaceLast(std::uint8_t value) {
  if (!queue_.empty()) queue_.back().value = value;
  Touch();
}

void WireState::ClearAllButHead(TimePoint now) {
  Advance(now);
  // The head is already in the shift register, so it still goes out; only the characters behind it
  // are discarded.
  queue_.Truncate(1);
  Touch();
}

void WireState::SetRoute(Route route, TimePoint now) {
  // Characters finished by now still land on the old route; those left in the queue follow the new
  // one.
  Advance(now);
  route_ = route;
  if (!paced_) DropUnpaced();
  Touch();
}

void WireState::SetBreak(bool on, TimePoint now) {
  Advance(now);
  if (on == breakOn_) return;
  Touch();
  if (on) {
    ++breaksSent_;
    breakOn_ = true;
    breakStart_ = now;
    // Remembered for the whole break, so a route change in between cannot split its start and end
    // over two routes.
    breakRoute_ = route_;
    breakLanded_ = false;
    if (observed_ && breakRoute_ == Route::kLine) TellBreak(true, now);
    if (!paced_) {
      DropUnpaced();
      if (Delivers(breakRoute_)) Land(breakRoute_, {LineItem::Kind::kBreak, 0, false, format_, now});
      // An unpaced break lands as it starts; marking it landed keeps Advance and the end of the
      // break from delivering it again.
      breakLanded_ = true;
    }
    return;
  }
  breakOn_ = false;
  if (observed_ && breakRoute_ == Route::kLine) TellBreak(false, now);
  if (!breakLanded_ && Delivers(breakRoute_)) {
    // Space for less than a character: a zero character with a bad stop bit.
    Land(breakRoute_, {LineItem::Kind::kShortBreak, 0, false, format_, std::max(now, breakStart_)});
  }
  breakLanded_ = true;
}

void WireState::SetOutputs(std::uint8_t mcrOutputs) {
  outputs_ = mcrOutputs & Mcr::kOutputs;
  // Recomputes the consumer's inputs from the new outputs through the mapping already in place.
  SetMapping(mapping_);
}

void WireState::SetMapping(const LineMapping& mapping) {
  mapping_ = mapping;
  std::uint8_t levels = 0;
  if (outputs_ & Mcr::kDtr) levels |= mapping_.fromDtr;
  if (outputs_ & Mcr::kRts) levels |= mapping_.fromRts;
  if (outputs_ & Mcr::kOut1) levels |= mapping_.fromOut1;
  if (outputs_ & Mcr::kOut2) levels |= mapping_.fromOut2;
  ApplyLevels(levels);
}

void WireState::SetInputLevels(std::uint8_t levels) { ApplyLevels(levels & Msr::kInputs); }

void WireState::ApplyLevels(std::uint8_t levels) {
  for (unsigned i = 0; i < 4; ++i) {
    const std::uint8_t bit = static_cast<std::uint8_t>(Msr::kCts << i);
    // Counts flips per input, so a pulse shows even when the level ends where it began: up and
    // down again adds 2.
    if ((inputs_.levels ^ levels) & bit) ++inputs_.changes[i];
  }
  if (levels != inputs_.levels) Touch();
  inputs_.levels = levels;
}

std::optional<TimePoint> WireState::CompletionTime(std::size_t index) const {
  if (!paced_ || charTime_.count() == 0 || index >= queue_.size()) return std::nullopt;
  // No remainder means the head has not started and needs a full character time. With progress at
  // 100, 30 left and 87 per character, item 0 completes at 130 and item 2 at 304.
  const Duration head = headRemaining_.count() > 0 ? headRemaining_ : charTime_;
  return progressedTo_ + head + charTime_ * static_cast<std::int64_t>(index);
}

void WireState::Advance(TimePoint now) {
  if (now <= progressedTo_) return;
  Duration dt = now - progressedTo_;
  TimePoint t = progressedTo_;
  // Moved before the early returns, so time spent unpaced or at divisor 0 is never credited to a
  // later character.
  progressedTo_ = now;
  if (!paced_) {
    DropUnpaced();
    return;
  }
  if (charTime_.count() == 0) return;  // divisor 0: the line stands still
  while (!queue_.empty()) {
    if (headRemaining_.count() <= 0) headRemaining_ = charTime_;
    // With 10 per character, 4 left on the head and 17 elapsed, three queued characters give
    // completions at +4 and +14, and the third keeps 7 to go.
    if (dt < headRemaining_) {
      headRemaining_ -= dt;
      break;
    }
    t += headRemaining_;
    dt -= headRemaining_;
    headRemaining_ = Duration(0);
    const Queued q = queue_.front();
    queue_.pop_front();
    Complete(q, t);
  }
  if (breakOn_ && !breakLanded_ && breakStart_ + charTime_ <= now) {
    if (Delivers(breakRoute_)) {
      // Stamped with the moment the break had lasted one character, not with now, so a late
      // Advance still reports the right line time.
      Land(breakRoute_, {LineItem::Kind::kBreak, 0, false, format_, breakStart_ + charTime_});
    }
    breakLanded_ = true;
    Touch();
  }
}

TimePoint WireState::QuietUntil() const {
  if (!paced_ || charTime_.count() == 0) return TimePoint::max();
  TimePoint until = TimePoint::max();
  if (!queue_.empty()) until = progressedTo_ + (headRemaining_.count() > 0 ? headRemaining_ : charTime_);
  if (breakOn_ && !breakLanded_) until = std::min(until, breakStart_ + charTime_);
  return until;
}

TimePoint WireState::QuietUntil(Route route, bool room) const {
  const int r = static_cast<int>(route);
  // Take hands over the lost count at once, whatever the time.
  if (lost_[r] != 0) return TimePoint::min();
  // Same condition as the unpaced part of Take; the two must change together, or a taker may skip
  // characters it could have had.
  if (room && !paced_ && route_ == route && !breakOn_ && charTime_.count() != 0 && Delivers(route) &&
      !queue_.empty()) {
    return TimePoint::min();
  }
  TimePoint until = QuietUntil();
  // Take stops at the first item not yet due, so the front alone decides.
  if (!landed_[r].empty()) until = std::min(until, landed_[r].front().at);
  return until;
}

void WireState::DropQueued() {
  while (!queue_.empty()) {
    const Queued q = queue_.front();
    queue_.pop_front();
    // Reached only with a break on or no consumer on the line, so Complete counts the characters
    // but lands none.
    Complete(q, progressedTo_);
  }
}

void WireState::Complete(const Queued& q, TimePoint at) {
  ++completed_;
  Touch();
  if (breakOn_) return;  // shifted into a line held at space
  if (route_ == Route::kLine) {
    if (observed_) TellCharacter(q.value, at);
    // Dropping the older half at once makes the costly move of the remaining bytes rare.
    if (log_.size() >= kLogLimit) log_.erase(log_.begin(), log_.begin() + kLogLimit / 2);
    log_.push_back(static_cast<std::uint8_t>(q.value & format_.DataMask()));
    if (!consumerPresent_) return;
  }
  Land(route_, {LineItem::Kind::kChar, q.value, q.native, format_, at});
}

void WireState::Land(Route route, const LineItem& item) {
  Touch();
  auto& landed = landed_[static_cast<int>(route)];
  // A consumer this far behind has lost these characters to overrun anyway:
  // between two of its looks its FIFO only fills.
  if (item.kind == LineItem::Kind::kChar && landed.size() >= kLandedLimit) {
    ++lost_[static_cast<int>(route)];
    return;
  }
  landed.push_back(item);
}

bool WireState::Take(Route route, TimePoint now, std::size_t room, std::vector<LineItem>& out,
                     std::uint64_t& lost) {
  // Measured before Advance, so characters that complete inside this call also count as the queue
  // shrinking.
  const std::size_t before = queue_.size();
  Advance(now);
  auto& landed = landed_[static_cast<int>(route)];
  const std::size_t taken = out.size();
  while (!landed.empty() && landed.front().at <= now) {
    out.push_back(landed.front());
    landed.pop_front();
  }
  lost = lost_[static_cast<int>(route)];
  lost_[static_cast<int>(route)] = 0;
  if (lost != 0) Touch();
  if (!paced_ && route_ == route && !breakOn_ && charTime_.count() != 0 && Delivers(route)) {
    // Room limits only what is pulled from the queue; landed items were all handed over above.
    for (; room > 0 && !queue_.empty(); --room) {
      const Queued q = queue_.front();
      queue_.pop_front();
      ++completed_;
      if (route == Route::kLine) {
        if (observed_) TellCharacter(q.value, now);
        if (log_.size() >= kLogLimit) log_.erase(log_.begin(), log_.begin() + kLogLimit / 2);
        log_.push_back(static_cast<std::uint8_t>(q.value & format_.DataMask()));
      }
      out.push_back({LineItem::Kind::kChar, q.value, q.native, format_, now});
    }
  }
  if (out.size() != taken) Touch();
  // A queue that shrank but is still above the producer's limit reports nothing and leaves a
  // one-time request armed: from 16 to 3 with a limit of 0 returns false.
  if (!producerWantsTakes_ || queue_.size() >= before || queue_.size() > producerWantsAtMost_) return false;
  if (producerWantsOnce_) producerWantsTakes_ = false;
  return true;
}

void WireState::Peek(Route route, std::size_t max, std::vector<LineItem>& out) const {
  const auto& landed = landed_[static_cast<int>(route)];
  for (std::size_t i = 0; i < landed.size() && out.size() < max; ++i) out.push_back(landed[i]);
  if (!paced_ || charTime_.count() == 0) return;
  if (breakOn_) {
    if (!breakLanded_ && breakRoute_ == route && Delivers(route) && out.size() < max) {
      out.push_back({LineItem::Kind::kBreak, 0, false, format_, breakStart_ + charTime_});
    }
    // Characters that complete during a break are lost, so none are predicted.
    return;
  }
  if (route_ != route || !Delivers(route) || queue_.empty()) return;
  // CompletionTime(i), one character after another.
  TimePoint at = *CompletionTime(0);
  for (std::size_t i = 0; i < queue_.size() && out.size() < max; ++i, at += charTime_) {
    out.push_back({LineItem::Kind::kChar, queue_[i].value, queue_[i].native, format_, at});
  }
}

bool WireState::HasPending(Route route) const {
  if (!landed_[static_cast<int>(route)].empty()) return true;
  return route_ == route && !queue_.empty() && !breakOn_ && charTime_.count() != 0 && Delivers(route);
}

void WireState::TellCharacter(std::uint8_t value, TimePoint end) const {
  for (int side = 0; side < 2; ++side) {
    if (observers_[side] != nullptr) {
      observers_[side]->LineCharacter(static_cast<LineObserver::Direction>(side), value, format_, end);
    }
  }
}

void WireState::TellBreak(bool on, TimePoint at) const {
  for (int side = 0; side < 2; ++side) {
    if (observers_[side] != nullptr) observers_[side]->LineBreak(static_cast<LineObserver::Direction>(side), on, at);
  }
}

std::vector<std::uint8_t> WireState::TakeLog() {
  std::vector<std::uint8_t> out;
  // The swap leaves the log empty, so each byte is handed out once.
  out.swap(log_);
  return out;
}

}  // namespace machine::uart16550
