// A fresh emulated machine, registry and handler table for one test of the
// shared-interrupt variant: the device and active keys of one UART, a
// register window at 0x3F8 (plain RAM, or later the 16550 model), the real
// handler and a scripted one, and the device under test with its fields open.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/sharedisr/shared_isr_uart16550.h"
#include "machine/machine.h"
#include "machine/ram_device.h"
#include "machine/uart16550/uart16550_model.h"
#include "platform/kernel.h"
#include "platform/types.h"
#include "tests/sharedisr/platform_setup.h"
#include "tests/support/stand_in_core.h"

namespace sharedisr_test {


// A handler that does no UART work: it accepts (or refuses) the block,
// records the requests, and at interrupt time lowers the IRQ line the test
// raised and names the block's system interrupt.
struct ScriptedHandler {
  static constexpr const wchar_t* kLibrary = L"scripted.dll";
  static constexpr const wchar_t* kEntry = L"Scripted";

  std::atomic<bool> acceptBlock{true};
  std::atomic<SharedIsrBlock*> block{nullptr};
  std::atomic<machine::IrqLine*> line{nullptr};
  std::mutex mutex;
  std::vector<DWORD> codes;         // guarded by mutex
  std::vector<DWORD> inputLengths;  // guarded by mutex

  std::vector<DWORD> Codes();
  std::vector<DWORD> InputLengths();
};

class TestSharedIsrUart : public SharedIsrUart16550 {
 public:
  using SharedIsrUart16550::SharedIsrUart16550;
  // As every class derived from the device: its threads end before any part
  // of the object goes.
  ~TestSharedIsrUart() override {
    StopResumeReporter();
    StopInterruptThread();
  }
  using SharedIsrUart16550::isrHandle;
  using SharedIsrUart16550::rxQueue;
  using SharedIsrUart16550::sharedBlock;
  using SharedIsrUart16550::staticRegBase;
  using SharedIsrUart16550::txQueue;
  using Uart16550::intrEvent;
  using Uart16550::regs;
  using Uart16550::sysIntr;
  using Uart16550::txFlowBlocked;
  using Uart16550::waterMarker;
};

struct DeviceDeleter {
  void operator()(TestSharedIsrUart* device) const { kernel::DeleteObject(device); }
};
using DevicePtr = std::unique_ptr<TestSharedIsrUart, DeviceDeleter>;

class SharedIsrRig : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // The device key with the I/O window and the interrupt description naming
  // the handler, and the active key naming the device key; sysIntr is mapped
  // on the IRQ.
  void WriteDeviceKeys(const std::string& library, const std::string& entry, DWORD irq = kIrq) {
    sharedisr_test::WriteDeviceKeys(*machine, library, entry, irq);
  }
  void UseScriptedHandler() { WriteDeviceKeys("scripted.dll", "Scripted"); }
  void UseRealHandler() { WriteDeviceKeys("isr16550.dll", "ISRHandler"); }
  void SetDeviceValue(const char* name, DWORD value) { sharedisr_test::SetDeviceValue(name, value); }
  // A register window of plain RAM: IIR reads back FCR, so Start's drain
  // ends at once; MSR reads 0.
  void AttachRam();
  // The 16550 model at 0x3F8 driving the IRQ line.
  void AttachModel(machine::uart16550::TimeMode mode);
  // The model in physical memory with a register stride, and the device key
  // pointing at it.
  void AttachMappedModel(std::uint64_t base, DWORD stride);

  DevicePtr MakeDevice();
  // MakeDevice, Setup (expected to succeed), Start.
  DevicePtr StartDevice();

  // Plays the handler: appends a receive entry, then raises the IRQ so the
  // scripted handler has the system signal the driver.
  void QueueEntry(BYTE iir, BYTE data);
  void RaiseInterrupt();
  bool InService();
  // Polls the condition (bounded): for states no notification announces.
  static bool Eventually(const std::function<bool()>& condition, int boundMs = kBoundMs);
  std::uint64_t Deliveries();

  void ExpectAllReleased() const { sharedisr_test::ExpectAllReleased(liveBefore); }

  machine::Machine* machine = nullptr;
  std::unique_ptr<machine::RamDevice> ram;
  std::unique_ptr<machine::uart16550::Uart16550Model> model;
  std::uint64_t mappedBase = 0;  // where AttachMappedModel put it, 0 for none
  PortContext core;
  HwBinding binding{};
  TestSharedIsrUart* device = nullptr;  // the one MakeDevice made last
  std::vector<long> liveBefore;
  static ScriptedHandler script;
};

}  // namespace sharedisr_test
