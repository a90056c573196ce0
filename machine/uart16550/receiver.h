// The receive half of the 16550: the RX FIFO (or the single RBR in 16450
// mode) with the error bits of each character, the latched LSR errors and
// the character timeout. A plain value type, so the model can copy it to
// find out when the next arrival would change an interrupt source.
#pragma once

#include <array>
#include <cstdint>

#include "machine/uart16550/line_format.h"
#include "machine/uart16550/registers.h"

namespace machine::uart16550 {

class Receiver {
 public:
  enum class Outcome { kStored, kOverrun };

  void SetFifoMode(bool fifo, unsigned triggerLevel);
  void SetTrigger(unsigned triggerLevel) { trigger_ = triggerLevel; }
  void Clear();

  Outcome Deliver(const ReceivedChar& c, TimePoint at);
  // Pops the head; returns false when empty.
  bool Pop(TimePoint now, std::uint8_t& value);
  void SetOverrun() { lineErrors_ |= Lsr::kOverrun; }
  // Paced: the timeout fires once nothing was received or read for four
  // character times. Unpaced: when the line has nothing more to deliver.
  void CheckTimeout(TimePoint now, Duration charTime);
  void TimeoutNow();
  // When CheckTimeout would fire, if it is armed.
  bool TimeoutDue(Duration charTime, TimePoint& due) const;
  std::uint8_t TakeLineErrors();

  std::size_t Level() const { return count_; }
  std::size_t Capacity() const { return fifo_ ? kFifoDepth : 1; }
  std::size_t Room() const { return Capacity() - count_; }
  bool Empty() const { return count_ == 0; }
  bool FifoMode() const { return fifo_; }
  std::uint8_t LineErrors() const { return lineErrors_; }
  bool AnyErrorInFifo() const { return erroredCount_ != 0; }
  bool TimeoutPending() const { return timeoutPending_; }
  bool DataAvailable() const { return fifo_ ? count_ >= trigger_ : count_ > 0; }
  // Receive-side interrupt identification given IER, or Iir::kNoInterrupt.
  // Inline: the model asks at every access.
  std::uint8_t InterruptId(std::uint8_t ier) const {
    if ((ier & Ier::kLineStatus) && lineErrors_) return Iir::kLineStatus;
    if (ier & Ier::kRxData) {
      if (DataAvailable()) return Iir::kRxData;
      if (fifo_ && timeoutPending_) return Iir::kCharTimeout;
    }
    return Iir::kNoInterrupt;
  }

 private:
  std::array<ReceivedChar, kFifoDepth> slots_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t erroredCount_ = 0;
  bool fifo_ = false;
  unsigned trigger_ = 1;
  std::uint8_t lineErrors_ = 0;  // OE, PE, FE, BI until LSR is read
  TimePoint lastActivity_{};
  bool timeoutPending_ = false;
};

}  // namespace machine::uart16550
