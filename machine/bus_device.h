// What a device on the emulated machine's I/O-port or memory-mapped bus
// offers: one byte read or write at an offset from the base it is attached at.
#pragma once

#include <cstdint>

namespace machine {

class BusDevice {
 public:
  virtual ~BusDevice() = default;
  // Offsets are bytes from the attach base (the device applies its own
  // register stride). Reads may have side effects, as on the part.
  virtual std::uint8_t Read(std::uint64_t offset) = 0;
  virtual void Write(std::uint64_t offset, std::uint8_t value) = 0;
};

// An interrupt request line as a device drives it: a level.
class IrqLine {
 public:
  virtual ~IrqLine() = default;
  virtual void SetLevel(bool high) = 0;
  // Whether a handler will answer the line when it rises (a driver has tied
  // it; masking it for a moment does not change that). A device may make
  // its line wait for the answer.
  virtual bool Served() const { return false; }
  // Told when a handler takes the line in service and when that service
  // ends (the interrupt is acknowledged), so that a device whose time runs
  // on may wait for the handler. Must live as long as the process (the
  // controller may call it from its threads at any time); null: none.
  virtual void SetServiceWatch(class ServiceWatch* watch) { (void)watch; }
};

class ServiceWatch {
 public:
  // Called with no lock of the controller held; must not block.
  virtual void ServiceBegan() = 0;
  virtual void ServiceEnded() = 0;

 protected:
  ~ServiceWatch() = default;
};

}  // namespace machine
