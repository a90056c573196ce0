// One direction of a serial line: what a transmitter (the producer) puts on
// it and what a receiver (the consumer) takes off it. A UART's transmit FIFO
// and shift register live here, so that a receiver can work out by itself,
// from elapsed time, which characters have reached it, without the
// transmitter waking for each one.
//
// Lock order: a model's lock, then a wire's lock. A wire's lock is a leaf: no
// call out is made while it is held, and no two wires are locked at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "machine/uart16550/line_format.h"
#include "machine/uart16550/line_observer.h"
#include "machine/uart16550/listener_slot.h"
#include "machine/uart16550/register_core.h"
#include "machine/uart16550/registers.h"
#include "machine/machine_lock.h"

namespace machine::uart16550 {

// Where characters go: onto the line, or (loopback mode, MCR 0x10) back to
// the transmitting UART's own receiver.
enum class Route : std::uint8_t { kLine = 0, kInternal = 1 };

struct LineItem {
  enum class Kind : std::uint8_t { kChar, kBreak, kShortBreak };
  Kind kind = Kind::kChar;
  std::uint8_t value = 0;
  bool native = false;  // framed in the receiver's own format (host side)
  LineFormat format{};  // the sender's framing when not native
  TimePoint at{};       // completion on the line
};

// Which consumer inputs (MSR bit positions) each producer output drives.
struct LineMapping {
  std::uint8_t fromDtr = 0;
  std::uint8_t fromRts = 0;
  std::uint8_t fromOut1 = 0;
  std::uint8_t fromOut2 = 0;
};
inline constexpr LineMapping kNoLines{};
inline constexpr LineMapping kNullModemLines{Msr::kDsr | Msr::kDcd, Msr::kCts, 0, 0};

// First in, first out, in one ring that doubles when full. A wire's queues
// are short (a FIFO's worth, or what a slow consumer left landed), and a
// character taken or pushed through a deque's blocks costs several times
// what it does here.
template <class T>
class LineQueue {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& back() { return (*this)[size_ - 1]; }
  T& operator[](std::size_t i) { return items_[(head_ + i) & (items_.size() - 1)]; }
  const T& operator[](std::size_t i) const { return items_[(head_ + i) & (items_.size() - 1)]; }
  void push_back(const T& item) {
    if (size_ == items_.size()) Grow();
    items_[(head_ + size_) & (items_.size() - 1)] = item;
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) & (items_.size() - 1);
    --size_;
  }
  // Keeps the first `count` items.
  void Truncate(std::size_t count) {
    if (count < size_) size_ = count;
  }
  void clear() { head_ = size_ = 0; }

 private:
  void Grow() {
    std::vector<T> grown(items_.empty() ? 32 : items_.size() * 2);  // a power of two
    for (std::size_t i = 0; i < size_; ++i) grown[i] = (*this)[i];
    items_.swap(grown);
    head_ = 0;
  }
  std::vector<T> items_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Not thread safe: reached only through Wire::Lock().
class WireState {
 public:
  enum class Clocking { kProducer, kConsumer };
  explicit WireState(Clocking clocking) : clocking_(clocking) {}

  bool ConsumerClocked() const { return clocking_ == Clocking::kConsumer; }
  bool Paced() const { return paced_; }

  // The clock owner's (producer's, or the consumer's for host sources) time
  // mode and framing; the character time follows the framing.
  void SetTiming(bool paced, const LineFormat& format, TimePoint now);
  void SetConsumerPresent(bool present);
  // Whether Take reports that the queue shrank: always, or (`once`) only
  // the next time, for a producer that waits for room; and only when it
  // shrank to at most `atMost` items (a UART hears of its queue only where
  // THRE may rise, not at every character taken).
  void SetProducerWantsTakes(bool wants, bool once = false, std::size_t atMost = SIZE_MAX) {
    producerWantsTakes_ = wants;
    producerWantsOnce_ = once;
    producerWantsAtMost_ = atMost;
    Touch();
  }
  // Whether the consumer needs a call for every character pushed (true
  // until it says otherwise): a UART whose next wake already falls at or
  // before the last character it has looked at learns nothing from a
  // character queued behind it.
  void SetConsumerWantsPushes(bool wants) { consumerWantsPushes_ = wants; }
  bool ConsumerWantsPushes() const { return consumerWantsPushes_; }

  // Producer side. Capacity counts the shift register.
  bool Push(std::uint8_t value, bool native, std::size_t capacity, TimePoint now);
  void ReplaceLast(std::uint8_t value);
  void ClearAllButHead(TimePoint now);
  std::size_t QueueSize() const { return queue_.size(); }
  void SetRoute(Route route, TimePoint now);
  void SetBreak(bool on, TimePoint now);
  void SetOutputs(std::uint8_t mcrOutputs);
  void SetMapping(const LineMapping& mapping);
  // When queue item `index` completes, if the line is paced and running.
  std::optional<TimePoint> CompletionTime(std::size_t index) const;

  // Either side: account for the time up to `now`.
  void Advance(TimePoint now);

  // Consumer side. Moves what has reached the consumer by `now` into `out`
  // (paced), or up to `room` characters (unpaced); `lost` gets the number of
  // characters dropped because the consumer fell far behind. Returns true
  // when the producer asked to hear that its queue shrank and it did.
  bool Take(Route route, TimePoint now, std::size_t room, std::vector<LineItem>& out,
            std::uint64_t& lost);
  // What Take would deliver next, in order, with the times of their arrival,
  // at most `max` items (paced lines only predict the queue).
  void Peek(Route route, std::size_t max, std::vector<LineItem>& out) const;
  // Unpaced: something is waiting for the consumer on this route.
  bool HasPending(Route route) const;
  LineInputs Inputs() const { return inputs_; }
  // Valid while the wire stays locked.
  const LineInputs& InputsRef() const { return inputs_; }
  // The inputs as a host side or a test sets them.
  void SetInputLevels(std::uint8_t levels);

  // The port that records this wire as its TX (the producer) or its RX (the
  // consumer); null for none. Told under the wire's lock.
  void SetObserver(LineObserver::Direction side, LineObserver* observer) {
    observers_[static_cast<int>(side)] = observer;
    observed_ = observers_[0] != nullptr || observers_[1] != nullptr;
  }

  // Counts every change that a producer's Advance or a consumer's Take
  // could find (not the mere passing of time); read without the lock, so
  // that a side that saw nothing change and nothing due (QuietUntil) can
  // leave the wire alone. Bumped under the lock.
  std::uint32_t Changes() const { return changes_.load(std::memory_order_acquire); }
  // The earliest line time at which Advance would complete or land
  // something, as the wire stands; TimePoint::max() for none.
  TimePoint QuietUntil() const;
  // The same for Advance and a Take on `route` (`room`: the taker has room
  // for a character); TimePoint::min() when such a Take would find
  // something now.
  TimePoint QuietUntil(Route route, bool room) const;

  std::uint64_t Completed() const { return completed_; }
  std::uint64_t BreaksSent() const { return breaksSent_; }
  std::vector<std::uint8_t> TakeLog();

  static constexpr std::size_t kLandedLimit = 1024;
  static constexpr std::size_t kLogLimit = 1 << 20;

 private:
  struct Queued {
    std::uint8_t value;
    bool native;
  };
  void Touch() { changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  void Complete(const Queued& q, TimePoint at);
  void Land(Route route, const LineItem& item);
  // Unpaced, characters complete as soon as someone takes them; into a line
  // held at space or into nothing they complete at once and are lost.
  void DropUnpaced() {
    if (charTime_.count() != 0 && (breakOn_ || !Delivers(route_))) DropQueued();
  }
  void DropQueued();
  void ApplyLevels(std::uint8_t levels);
  void TellCharacter(std::uint8_t value, TimePoint end) const;
  void TellBreak(bool on, TimePoint at) const;
  bool Delivers(Route route) const {
    return route == Route::kInternal || consumerPresent_;
  }

  const Clocking clocking_;
  bool paced_ = false;
  LineFormat format_{};
  Duration charTime_{0};
  bool consumerPresent_ = false;
  bool producerWantsTakes_ = false;
  bool producerWantsOnce_ = false;
  std::size_t producerWantsAtMost_ = SIZE_MAX;
  bool consumerWantsPushes_ = true;
  std::atomic<std::uint32_t> changes_{0};

  LineQueue<Queued> queue_;     // head = the shift register
  Duration headRemaining_{0};    // <= 0: the head has not started shifting
  TimePoint progressedTo_{};
  Route route_ = Route::kLine;

  bool breakOn_ = false;
  bool breakLanded_ = false;
  TimePoint breakStart_{};
  Route breakRoute_ = Route::kLine;

  std::array<LineQueue<LineItem>, 2> landed_;
  std::array<std::uint64_t, 2> lost_{};

  std::uint8_t outputs_ = 0;
  LineMapping mapping_{};
  LineInputs inputs_{};

  std::array<LineObserver*, 2> observers_{};
  bool observed_ = false;

  std::uint64_t completed_ = 0;
  std::uint64_t breaksSent_ = 0;
  std::vector<std::uint8_t> log_;
};

class Wire {
 public:
  using Clocking = WireState::Clocking;
  explicit Wire(Clocking clocking) : state_(clocking) {}

  class Access {
   public:
    WireState* operator->() { return state_; }
    WireState& operator*() { return *state_; }

   private:
    friend class Wire;
    Access(MachineMutex& mutex, WireState* state) : lock_(mutex), state_(state) {}
    std::unique_lock<MachineMutex> lock_;
    WireState* state_;
  };
  Access Lock() { return Access(mutex_, &state_); }

  // Notify with no lock held.
  ListenerSlot& Producer() { return producer_; }
  ListenerSlot& Consumer() { return consumer_; }

  // How many more characters the consumer's receiver holds, as it last
  // looked; read without a lock by a producer that has not yet told it of
  // new characters.
  void SetConsumerRoom(std::size_t room) {
    // Written at every access of the consumer: only when it changed.
    if (consumerRoom_.load(std::memory_order_relaxed) != room) consumerRoom_.store(room, std::memory_order_relaxed);
  }
  std::size_t ConsumerRoom() const { return consumerRoom_.load(std::memory_order_relaxed); }
  // WireState::Changes, without the lock.
  std::uint32_t Changes() const { return state_.Changes(); }

 private:
  std::atomic<std::size_t> consumerRoom_{1};
  MachineMutex mutex_{LockRank::kWire};
  WireState state_;  // guarded by mutex_
  ListenerSlot producer_;
  ListenerSlot consumer_;
};

}  // namespace machine::uart16550
