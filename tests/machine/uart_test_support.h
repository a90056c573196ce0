// Helpers for driving a Uart16550Model through its registers in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/bus_device.h"
#include "machine/uart16550/line_observer.h"
#include "machine/uart16550/registers.h"
#include "machine/uart16550/uart16550_model.h"
#include "tests/support/wait.h"

namespace machine::uart16550::test {

// An interrupt line that remembers each level it was driven to.
class RecordingIrq : public IrqLine {
 public:
  void SetLevel(bool high) override {
    std::lock_guard<std::mutex> lock(mutex_);
    levels_.push_back(high);
    changed_.notify_all();
  }
  bool Level() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !levels_.empty() && levels_.back();
  }
  std::vector<bool> Levels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_;
  }
  // Waits (bounded) for the line to reach `high`.
  bool WaitFor(bool high, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return !levels_.empty() && levels_.back() == high; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> levels_;
};

// A line observer that ignores every call: a test's observer overrides only
// the calls it looks at.
class QuietObserver : public LineObserver {
 public:
  void Attached(const PortState&, TimePoint) override {}
  void LineCharacter(Direction, std::uint8_t, const LineFormat&, TimePoint) override {}
  void LineBreak(Direction, bool, TimePoint) override {}
  void Received(const ReceivedChar&, TimePoint) override {}
  void Overrun(std::uint64_t, TimePoint) override {}
  void SettingsChanged(const LineFormat&, TimePoint) override {}
  void OutputsChanged(std::uint8_t, TimePoint) override {}
  void InputsChanged(std::uint8_t, TimePoint) override {}
  void InterruptChanged(bool, TimePoint) override {}
};

// Register access by register number, through the stride.
class Regs {
 public:
  Regs(BusDevice& device, unsigned stride = 1) : device_(device), stride_(stride) {}
  std::uint8_t Get(unsigned reg) { return device_.Read(std::uint64_t{reg} * stride_); }
  void Set(unsigned reg, std::uint8_t value) { device_.Write(std::uint64_t{reg} * stride_, value); }

  void SetDivisor(std::uint16_t divisor) {
    const std::uint8_t lcr = Get(Reg::kLcr);
    Set(Reg::kLcr, lcr | Lcr::kDlab);
    Set(Reg::kDll, static_cast<std::uint8_t>(divisor & 0xFF));
    Set(Reg::kDlm, static_cast<std::uint8_t>(divisor >> 8));
    Set(Reg::kLcr, lcr & ~Lcr::kDlab);
  }
  // Divisor and framing; LCR without DLAB.
  void Program(std::uint16_t divisor, std::uint8_t lcr) {
    Set(Reg::kLcr, lcr);
    SetDivisor(divisor);
  }
  // Reads every waiting character.
  std::vector<std::uint8_t> Drain() {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 64 && (Get(Reg::kLsr) & Lsr::kDataReady); ++i) out.push_back(Get(Reg::kRbrThr));
    return out;
  }
  std::uint8_t IirId() { return Get(Reg::kIirFcr) & Iir::kIdMask; }
  // Drains what arrives (bounded) until `size` bytes have come; all of them
  // are in *got either way.
  bool DrainUntil(std::size_t size, std::vector<std::uint8_t>* got) {
    return test_support::Eventually([&] {
      const auto more = Drain();
      got->insert(got->end(), more.begin(), more.end());
      return got->size() >= size;
    });
  }

 private:
  BusDevice& device_;
  unsigned stride_;
};

inline Uart16550Model::Options ModelOptions(TimeMode mode, IrqLine* irq = nullptr, unsigned stride = 1) {
  Uart16550Model::Options options;
  options.timeMode = mode;
  options.irq = irq;
  options.regStride = stride;
  return options;
}

// Polls `done` until it holds or the bound passes; for paced tests only.
template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  return test_support::Eventually(done, bound, std::chrono::microseconds(200));
}

inline constexpr std::uint8_t k8N1 = 0x03;

}  // namespace machine::uart16550::test
