// The part every recorder of a port shares: it takes the observer's calls
// (line_observer.h), puts them back in time order and hands them to the
// recorder's Write one by one, under its own lock.
//
// Events reach an observer a little out of order: a character is told when
// its wire finds it complete, up to a FIFO's worth of characters after it
// was sent when nobody looked at the port meanwhile. So they wait here for
// kMinWindow, or for kWindowCharacters character times of the slowest
// setting seen if that is longer, behind the latest event before they are
// written; FlushBefore writes what is older than a time up to which the
// caller knows everything has been told (it brought the model up to that
// time first), and Close writes the rest. A character counts from its start
// bit, so that a recorder drawing it bit by bit has every event before its
// end once the next event comes. An event that still comes later
// than what was written is written at its own place in the rest of the
// stream (a recorder that cannot go back clamps it).
//
// Locks: the recorder's mutex is a leaf, taken under the model's and a
// wire's locks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "machine/uart16550/line_observer.h"
#include "machine/machine_lock.h"

namespace machine::uart16550 {

struct LineEvent {
  enum class Kind : std::uint8_t {
    kCharacter,  // on a line wire: value, format
    kBreak,      // on a line wire: on
    kReceived,   // what the receiver stored: value, errors
    kOverrun,    // count
    kSettings,   // format
    kOutputs,    // levels (MCR bits)
    kInputs,     // levels (MSR bits)
    kInterrupt,  // on
  };
  Kind kind = Kind::kCharacter;
  LineObserver::Direction direction = LineObserver::Direction::kTx;
  bool on = false;
  std::uint8_t value = 0;
  std::uint8_t errors = 0;
  std::uint8_t levels = 0;
  std::uint64_t count = 0;
  LineFormat format{};
  TimePoint at{};   // when it happened; for a character, its start bit's start
  TimePoint end{};  // for a character: the end of its stop bits
};

class LineRecorder : public LineObserver {
 public:
  static constexpr Duration kMinWindow = std::chrono::milliseconds(100);
  static constexpr unsigned kWindowCharacters = 40;

  LineRecorder() = default;
  virtual ~LineRecorder() = default;
  LineRecorder(const LineRecorder&) = delete;
  LineRecorder& operator=(const LineRecorder&) = delete;

  // Writes every event at or before `lineTime`, and hands it to the file.
  void FlushBefore(TimePoint lineTime);
  // Writes the rest and ends the recording (detach from the model first).
  // Later calls do nothing.
  void Close();
  // The longest character time of the settings seen (for FlushBefore's
  // callers, which know the characters under way).
  Duration LongestCharacter() const;

  void Attached(const PortState& state, TimePoint now) final;
  void LineCharacter(Direction direction, std::uint8_t value, const LineFormat& format, TimePoint end) final;
  void LineBreak(Direction direction, bool on, TimePoint at) final;
  void Received(const ReceivedChar& c, TimePoint at) final;
  void Overrun(std::uint64_t lost, TimePoint at) final;
  void SettingsChanged(const LineFormat& format, TimePoint at) final;
  void OutputsChanged(std::uint8_t outputs, TimePoint at) final;
  void InputsChanged(std::uint8_t inputs, TimePoint at) final;
  void InterruptChanged(bool high, TimePoint at) final;

 protected:
  // Called with the recorder's mutex held, in time order: Begin once, then
  // Write for each event, then End once (`last`: the latest time seen).
  virtual void Begin(const PortState& state, TimePoint start) = 0;
  virtual void Write(const LineEvent& event) = 0;
  virtual void End(TimePoint last) = 0;
  // Every event up to `upTo` has been written: write what waits for that
  // and hand it on (flush the stream).
  virtual void Sync(TimePoint upTo) = 0;

 private:
  void Add(const LineEvent& event);  // expects mutex_ held
  void WriteUpTo(TimePoint lineTime);  // expects mutex_ held

  mutable MachineMutex mutex_{LockRank::kObserver};
  bool begun_ = false;   // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
  TimePoint latest_{};   // guarded by mutex_; the latest event
  TimePoint last_{};     // guarded by mutex_; the latest character's end
  Duration window_ = kMinWindow;      // guarded by mutex_
  Duration longest_{0};               // guarded by mutex_
  std::multimap<TimePoint, LineEvent> pending_;  // guarded by mutex_; equal times keep their order
};

}  // namespace machine::uart16550
