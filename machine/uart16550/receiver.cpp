/*
 * Characters wait in a ring described by head_ and count_, each with its error bits. Those bits
 * enter lineErrors_ only when their character reaches the head, by Deliver into an empty ring or
 * by Pop exposing the next one; erroredCount_ tracks the errored ones still held.
 */
#include "machine/uart16550/receiver.h"

namespace machine::uart16550 {

void Receiver::SetFifoMode(bool fifo, unsigned triggerLevel) {
  fifo_ = fifo;
  trigger_ = triggerLevel;
  Clear();
}

// The latched lineErrors_ survive; only TakeLineErrors clears them.
void Receiver::Clear() {
  head_ = 0;
  count_ = 0;
  erroredCount_ = 0;
  timeoutPending_ = false;
}

Receiver::Outcome Receiver::Deliver(const ReceivedChar& c, TimePoint at) {
  lastActivity_ = at;
  timeoutPending_ = false;
  if (count_ >= Capacity()) {
    lineErrors_ |= Lsr::kOverrun;
    // Without the FIFO the new character destroys the one in RBR (with it,
    // the FIFO is kept and the new one is lost).
    if (!fifo_) {
      ReceivedChar& held = slots_[head_];
      // The replacement leaves count_ at 1, so only the errored count needs adjusting for both
      // characters.
      if (held.errors) --erroredCount_;
      if (c.errors) ++erroredCount_;
      held = c;
      lineErrors_ |= c.errors;
    }
    return Outcome::kOverrun;
  }
  // With head_ 14 and count_ 3, the character goes to slot 17 % 16 = 1.
  slots_[(head_ + count_) % kFifoDepth] = c;
  if (c.errors) ++erroredCount_;
  if (count_++ == 0) lineErrors_ |= c.errors;  // reached the head
  return Outcome::kStored;
}

bool Receiver::Pop(TimePoint now, std::uint8_t& value) {
  if (count_ == 0) return false;
  const ReceivedChar& c = slots_[head_];
  value = c.value;
  if (c.errors) --erroredCount_;
  head_ = (head_ + 1) % kFifoDepth;
  --count_;
  lastActivity_ = now;
  timeoutPending_ = false;
  if (count_ > 0) lineErrors_ |= slots_[head_].errors;
  return true;
}

void Receiver::CheckTimeout(TimePoint now, Duration charTime) {
  TimePoint due;
  if (TimeoutDue(charTime, due) && now >= due) timeoutPending_ = true;
}

void Receiver::TimeoutNow() {
  if (fifo_ && count_ > 0) timeoutPending_ = true;
}

bool Receiver::TimeoutDue(Duration charTime, TimePoint& due) const {
  // A zero character time means unpaced, where TimeoutNow raises the timeout instead.
  if (!fifo_ || count_ == 0 || timeoutPending_ || charTime.count() == 0) return false;
  // Last activity at 10 ms and 1 ms characters give 14 ms; each arrival or read pushes it back.
  due = lastActivity_ + 4 * charTime;
  return true;
}

std::uint8_t Receiver::TakeLineErrors() {
  const std::uint8_t errors = lineErrors_;
  lineErrors_ = 0;
  return errors;
}

}  // namespace machine::uart16550
