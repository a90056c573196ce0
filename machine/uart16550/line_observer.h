// What a recorder of one port hears from the model and its wires: the
// characters on its two line wires, breaks, what its receiver stored and
// lost, setting changes, its modem outputs and inputs and its interrupt
// output, each with the time on the line's clock (line_clock.h).
//
// Attach with Uart16550Model::SetObserver; it reports the port's state at
// once (Attached), then every change. The calls are made with the model's
// lock and perhaps a wire's lock held, from whichever thread moved the line
// on: an observer must not block for long, must not call the model, and
// takes only leaf locks of its own. Events come roughly in time order: a
// character is told when the wire finds it complete, which may be a little
// after other events of the port that happened while it was being sent.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "machine/uart16550/line_format.h"

namespace machine::uart16550 {

class LineObserver {
 public:
  // TX: the wire the port transmits on; RX: the wire it receives from.
  enum class Direction : std::uint8_t { kTx = 0, kRx = 1 };

  struct PortState {
    LineFormat format;
    std::uint8_t outputs = 0;  // Mcr::kDtr | kRts | kOut1 | kOut2 as they leave the port
    std::uint8_t inputs = 0;   // Msr::kCts | kDsr | kRi | kDcd as the port sees them
    bool irq = false;
    bool txBreak = false;
  };

  virtual void Attached(const PortState& state, TimePoint now) = 0;
  // A character whose stop bit ends at `end`, framed by `format`.
  virtual void LineCharacter(Direction direction, std::uint8_t value, const LineFormat& format, TimePoint end) = 0;
  virtual void LineBreak(Direction direction, bool on, TimePoint at) = 0;
  // What the receiver made of a character: its value and Lsr::kCharErrors.
  virtual void Received(const ReceivedChar& c, TimePoint at) = 0;
  // Characters lost to a full receiver.
  virtual void Overrun(std::uint64_t lost, TimePoint at) = 0;
  virtual void SettingsChanged(const LineFormat& format, TimePoint at) = 0;
  virtual void OutputsChanged(std::uint8_t outputs, TimePoint at) = 0;
  virtual void InputsChanged(std::uint8_t inputs, TimePoint at) = 0;
  virtual void InterruptChanged(bool high, TimePoint at) = 0;

 protected:
  ~LineObserver() = default;
};

// Several observers of one port, told in their order.
class ObserverFanOut final : public LineObserver {
 public:
  explicit ObserverFanOut(std::vector<LineObserver*> observers) : observers_(std::move(observers)) {}

  void Attached(const PortState& state, TimePoint now) override {
    for (LineObserver* o : observers_) o->Attached(state, now);
  }
  void LineCharacter(Direction direction, std::uint8_t value, const LineFormat& format, TimePoint end) override {
    for (LineObserver* o : observers_) o->LineCharacter(direction, value, format, end);
  }
  void LineBreak(Direction direction, bool on, TimePoint at) override {
    for (LineObserver* o : observers_) o->LineBreak(direction, on, at);
  }
  void Received(const ReceivedChar& c, TimePoint at) override {
    for (LineObserver* o : observers_) o->Received(c, at);
  }
  void Overrun(std::uint64_t lost, TimePoint at) override {
    for (LineObserver* o : observers_) o->Overrun(lost, at);
  }
  void SettingsChanged(const LineFormat& format, TimePoint at) override {
    for (LineObserver* o : observers_) o->SettingsChanged(format, at);
  }
  void OutputsChanged(std::uint8_t outputs, TimePoint at) override {
    for (LineObserver* o : observers_) o->OutputsChanged(outputs, at);
  }
  void InputsChanged(std::uint8_t inputs, TimePoint at) override {
    for (LineObserver* o : observers_) o->InputsChanged(inputs, at);
  }
  void InterruptChanged(bool high, TimePoint at) override {
    for (LineObserver* o : observers_) o->InterruptChanged(high, at);
  }

 private:
  std::vector<LineObserver*> observers_;
};

}  // namespace machine::uart16550
