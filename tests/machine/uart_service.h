// A minimal interrupt-driven user of a Uart16550Model, standing in for a
// driver: the model's interrupt line wakes a service thread, which works
// through IIR until no source is pending. Used to run cables with both ends
// busy at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/bus_device.h"
#include "machine/uart16550/registers.h"
#include "machine/uart16550/uart16550_model.h"

namespace machine::uart16550::test {

class UartService : public IrqLine {
 public:
  // Programs divisor, 8N1, FIFOs with `fcrTrigger`, all interrupts, OUT2.
  UartService(Uart16550Model& uart, std::uint16_t divisor, std::uint8_t fcrTrigger = 0x80)
      : uart_(uart) {
    uart_.SetIrqLine(this);
    uart_.Write(Reg::kLcr, Lcr::kDlab | 0x03);
    uart_.Write(Reg::kDll, static_cast<std::uint8_t>(divisor & 0xFF));
    uart_.Write(Reg::kDlm, static_cast<std::uint8_t>(divisor >> 8));
    uart_.Write(Reg::kLcr, 0x03);
    uart_.Write(Reg::kIirFcr, Fcr::kEnable | Fcr::kRxReset | Fcr::kTxReset | fcrTrigger);
    uart_.Write(Reg::kMcr, Mcr::kOut2 | Mcr::kDtr | Mcr::kRts);
    uart_.Write(Reg::kIer, Ier::kRxData | Ier::kLineStatus | Ier::kModemStatus);
    thread_ = std::thread([this] { Run(); });
  }
  ~UartService() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      wake_.notify_all();
    }
    thread_.join();
    uart_.Write(Reg::kIer, 0);
    uart_.SetIrqLine(nullptr);
  }

  void SetLevel(bool high) override {
    std::lock_guard<std::mutex> lock(mutex_);
    level_ = high;
    if (high) wake_.notify_all();
  }

  void Send(const std::vector<std::uint8_t>& bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }
    // Re-enabling THR empty on an empty THR interrupts at once.
    std::lock_guard<std::mutex> lock(serviceMutex_);
    uart_.Write(Reg::kIer, Ier::kRxData | Ier::kLineStatus | Ier::kModemStatus);
    uart_.Write(Reg::kIer, Ier::kMask);
  }
  std::vector<std::uint8_t> Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::size_t ReceivedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  std::uint64_t Interrupts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupts_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (!level_) {
        // Bounded so that a lost wake only delays.
        wake_.wait_for(lock, std::chrono::milliseconds(20));
        continue;
      }
      ++interrupts_;
      lock.unlock();
      const bool serviced = Service();
      lock.lock();
      // The level we saw may already be stale (the model publishes changes
      // only): look again shortly rather than wait for a change.
      if (!serviced) wake_.wait_for(lock, std::chrono::microseconds(50));
    }
  }

  bool Service() {
    std::lock_guard<std::mutex> serviceLock(serviceMutex_);
    for (int round = 0; round < 64; ++round) {
      const std::uint8_t iir = uart_.Read(Reg::kIirFcr);
      if (iir & Iir::kNoInterrupt) return round > 0;
      switch (iir & Iir::kIdMask) {
        case Iir::kLineStatus:
          uart_.Read(Reg::kLsr);
          break;
        case Iir::kRxData:
        case Iir::kCharTimeout: {
          std::vector<std::uint8_t> got;
          for (int i = 0; i < 32 && (uart_.Read(Reg::kLsr) & Lsr::kDataReady); ++i) {
            got.push_back(uart_.Read(Reg::kRbrThr));
          }
          std::lock_guard<std::mutex> lock(mutex_);
          received_.insert(received_.end(), got.begin(), got.end());
          break;
        }
        case Iir::kThrEmpty: {
          std::vector<std::uint8_t> chunk;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            while (!pending_.empty() && chunk.size() < kFifoDepth) {
              chunk.push_back(pending_.front());
              pending_.pop_front();
            }
          }
          for (std::uint8_t b : chunk) uart_.Write(Reg::kRbrThr, b);
          break;
        }
        default:
          uart_.Read(Reg::kMsr);
          break;
      }
    }
    return true;
  }

  Uart16550Model& uart_;
  std::mutex serviceMutex_;  // one user of the registers at a time, as a driver would
  mutable std::mutex mutex_;  // taken after serviceMutex_
  std::condition_variable wake_;
  bool level_ = false;
  bool stop_ = false;
  std::deque<std::uint8_t> pending_;
  std::vector<std::uint8_t> received_;
  std::uint64_t interrupts_ = 0;
  std::thread thread_;
};

}  // namespace machine::uart16550::test
