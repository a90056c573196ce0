// A bus device for the tests: registers that read back as written, and a
// hook that runs inside each read (with the bus's lock held, as a model's
// side effects do).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "machine/bus_device.h"

namespace hostmachine_test {

class FakeDevice : public machine::BusDevice {
 public:
  std::uint8_t Read(std::uint64_t offset) override {
    std::function<void(std::uint64_t)> hook;
    std::uint8_t value;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      hook = onRead_;
      value = registers_[offset % registers_.size()];
    }
    if (hook) hook(offset);
    return value;
  }
  void Write(std::uint64_t offset, std::uint8_t value) override {
    std::lock_guard<std::mutex> hold(mutex_);
    registers_[offset % registers_.size()] = value;
  }
  void Preset(std::uint64_t offset, std::uint8_t value) { Write(offset, value); }
  void OnRead(std::function<void(std::uint64_t)> hook) {
    std::lock_guard<std::mutex> hold(mutex_);
    onRead_ = std::move(hook);
  }

 private:
  std::mutex mutex_;
  std::array<std::uint8_t, 64> registers_{};
  std::function<void(std::uint64_t)> onRead_;
};

}  // namespace hostmachine_test
