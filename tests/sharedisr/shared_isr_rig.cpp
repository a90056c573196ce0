/*
 * Plays the interrupt side of the driver's tests without a real interrupt handler. The driver
 * offers its shared block through the control callback, which keeps the pointer for interrupt
 * time. QueueEntry then writes into the driver's receive queue and RaiseInterrupt raises the IRQ,
 * where the service callback lowers the line and returns the block's system interrupt. The device
 * keys and a register window must be in place before the device is set up, and the device must be
 * gone before TearDown detaches that window.
 */
#include "tests/sharedisr/shared_isr_rig.h"

#include "tests/support/platform_wait.h"

#include "platform/host/host_machine.h"
#include "platform/host/interrupt_handler_table.h"
#include "platform/host/registry.h"
#include "platform/host/resources.h"

namespace sharedisr_test {

// Static because the callbacks are plain functions with no fixture to reach; state therefore
// outlives a test, and SetUp has to reset it.
ScriptedHandler SharedIsrRig::script;

namespace {

void* CreateScripted(DWORD) { return &SharedIsrRig::script; }  // no instance state of its own
void DestroyScripted(void*) { SharedIsrRig::script.block.store(nullptr); }

BOOL ControlScripted(void* instance, DWORD code, void* input, DWORD inputSize, void*, DWORD, DWORD*) {
  auto* script = static_cast<ScriptedHandler*>(instance);
  {
    std::lock_guard<std::mutex> hold(script->mutex);
    // Recorded before the decision below, so refused requests show up in the lists too.
    script->codes.push_back(code);
    script->inputLengths.push_back(inputSize);
  }
  if (code != kIsrRequestAcceptBlock || !script->acceptBlock.load()) return FALSE;
  script->block.store(static_cast<SharedIsrBlock*>(input));
  return TRUE;
}

DWORD ServiceScripted(void* instance) {
  auto* script = static_cast<ScriptedHandler*>(instance);
  SharedIsrBlock* block = script->block.load();
  machine::IrqLine* line = script->line.load();
  // Without a block there is no system interrupt to name, so the interrupt is passed on.
  if (block == nullptr || line == nullptr) return host::kSysIntrChain;
  line->SetLevel(false);
  return block->sysIntr;
}

}  // namespace

std::vector<DWORD> ScriptedHandler::Codes() {
  std::lock_guard<std::mutex> hold(mutex);
  return codes;
}

std::vector<DWORD> ScriptedHandler::InputLengths() {
  std::lock_guard<std::mutex> hold(mutex);
  return inputLengths;
}

void SharedIsrRig::SetUp() {
  machine = &FreshPlatform();
  script.acceptBlock.store(true);
  script.block.store(nullptr);
  script.line.store(&machine->Interrupts().Line(kIrq));
  {
    std::lock_guard<std::mutex> hold(script.mutex);
    script.codes.clear();
    script.inputLengths.clear();
  }
  host::InterruptHandlerOps ops{};
  ops.create = &CreateScripted;
  ops.destroy = &DestroyScripted;
  ops.control = &ControlScripted;
  ops.service = &ServiceScripted;
  host::RegisterInterruptHandler(ScriptedHandler::kLibrary, ScriptedHandler::kEntry, ops);
  // Taken last, so that what the setup itself holds counts as the baseline.
  liveBefore = LiveResources();
}

void SharedIsrRig::TearDown() {
  host::ClearFailureInjection();
  script.line.store(nullptr);
  // A mapped model also sets model, so the memory case is tested first; detaching comes before the
  // reset because the window was attached by raw pointer.
  if (mappedBase != 0) {
    machine->Memory().Detach(mappedBase);
  } else if (ram || model) {
    machine->Io().Detach(kComBase);
  }
  model.reset();
}

void SharedIsrRig::AttachRam() {
  ram = std::make_unique<machine::RamDevice>(8);
  ASSERT_TRUE(machine->Io().Attach(kComBase, 8, ram.get()));
}

void SharedIsrRig::AttachModel(machine::uart16550::TimeMode mode) {
  model = std::make_unique<machine::uart16550::Uart16550Model>(
      machine::uart16550::Uart16550Model::Options{1, mode, &machine->Interrupts().Line(kIrq)});
  ASSERT_TRUE(machine->Io().Attach(kComBase, 8, model.get()));
}

void SharedIsrRig::AttachMappedModel(std::uint64_t base, DWORD stride) {
  model = std::make_unique<machine::uart16550::Uart16550Model>(
      machine::uart16550::Uart16550Model::Options{stride, machine::uart16550::TimeMode::kUnpaced,
                                                   &machine->Interrupts().Line(kIrq)});
  ASSERT_TRUE(machine->Memory().Attach(base, 8 * stride, model.get()));
  mappedBase = base;
  // Replaces the port window in the device key, so write the keys first. A stride of 4 gives 32
  // bytes for the 8 registers.
  SetDeviceValue("IoBase", static_cast<DWORD>(base));
  SetDeviceValue("IoLen", 8 * stride);
  SetDeviceValue("RegStride", stride);
}

DevicePtr SharedIsrRig::MakeDevice() {
  DevicePtr made(kernel::NewObject<TestSharedIsrUart>(kActivePath, &core, &binding));
  device = made.get();
  core.device = device;
  return made;
}

DevicePtr SharedIsrRig::StartDevice() {
  DevicePtr made = MakeDevice();
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(made->Setup());
  EXPECT_TRUE(made->Start());
  return made;
}

void SharedIsrRig::QueueEntry(BYTE iir, BYTE data) {
  IsrQueue* queue = device->rxQueue;
  const DWORD write = LoadQueueIndex(&queue->writeIndex);
  BYTE* entry = QueueEntries(queue) + write * kRxEntryBytes;
  entry[0] = iir;
  entry[1] = data;
  // Stored after both bytes, so the reader never sees an unfilled entry; with 1340 entries, index
  // 1339 advances to 0. Room is not checked.
  StoreQueueIndex(&queue->writeIndex, QueueAdvance(write, queue->entryCount));
}

// Queue the entries first: one raise serves all that are waiting.
void SharedIsrRig::RaiseInterrupt() { machine->Interrupts().Line(kIrq).SetLevel(true); }

bool SharedIsrRig::Eventually(const std::function<bool()>& condition, int boundMs) {
  return test_support::EventuallyOnPlatform(condition, static_cast<DWORD>(boundMs), 1);
}

bool SharedIsrRig::InService() { return machine->Interrupts().Status(kIrq).inService; }

std::uint64_t SharedIsrRig::Deliveries() { return machine->Interrupts().Status(kIrq).deliveries; }

}  // namespace sharedisr_test
