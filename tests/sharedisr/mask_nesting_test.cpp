// The variant masks its system interrupt around each change of the shared
// queues and of IER. A masked scope may open inside another (FlushReceiver
// resumes a held receiver, which masks too): the inner one's end must not
// unmask while the outer one still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "machine/bus_device.h"
#include "tests/sharedisr/shared_isr_rig.h"

namespace sharedisr_test {
namespace {

// Register RAM that notes, at each IER write, whether the line was masked.
class MaskWatchingRegisters : public machine::BusDevice {
 public:
  explicit MaskWatchingRegisters(machine::InterruptController& controller) : controller_(controller) {}

  std::uint8_t Read(std::uint64_t offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_[offset & 7];
  }
  void Write(std::uint64_t offset, std::uint8_t value) override {
    const bool masked = controller_.Status(kIrq).masked;
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_[offset & 7] = value;
    if ((offset & 7) == 1 && watching_) ierWritesMasked_.push_back(masked);
  }

  void Watch(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    watching_ = on;
  }
  std::vector<bool> IerWritesMasked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ierWritesMasked_;
  }

 private:
  machine::InterruptController& controller_;
  std::mutex mutex_;
  std::uint8_t bytes_[8] = {};         // guarded by mutex_
  bool watching_ = false;              // guarded by mutex_
  std::vector<bool> ierWritesMasked_;  // guarded by mutex_
};

class SharedIsrMaskNesting : public SharedIsrRig {
 protected:
  void SetUp() override {
    SharedIsrRig::SetUp();
    UseScriptedHandler();
    registers = std::make_unique<MaskWatchingRegisters>(machine->Interrupts());
    ASSERT_TRUE(machine->Io().Attach(kComBase, 8, registers.get()));
    uart = StartDevice();
    ASSERT_TRUE(uart->OpenDevice());
  }
  void TearDown() override {
    if (uart) uart->CloseDevice();
    uart.reset();
    SharedIsrRig::TearDown();
  }

  std::unique_ptr<MaskWatchingRegisters> registers;
  DevicePtr uart;
};

TEST_F(SharedIsrMaskNesting, FlushReceiverKeepsTheInterruptMaskedPastTheResumeOfAHeldReceiver) {
  uart->SetTxEmptyInterrupt(TRUE);  // FlushReceiver then raises THR-empty again with two IER writes
  uart->SharedBlock()->receiveHeld = 1;
  ASSERT_FALSE(machine->Interrupts().Status(kIrq).masked);

  registers->Watch(true);
  uart->FlushReceiver();
  registers->Watch(false);

  const std::vector<bool> masked = registers->IerWritesMasked();
  EXPECT_EQ(masked, std::vector<bool>(3, true)) << "the resume's write, then the THR-empty toggle";
  EXPECT_EQ(uart->SharedBlock()->receiveHeld, 0u);
  EXPECT_FALSE(machine->Interrupts().Status(kIrq).masked) << "unmasked once the outer scope ended";
}

}  // namespace
}  // namespace sharedisr_test
