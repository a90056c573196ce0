/*
 * Checks what Setup of the shared-handler UART leaves behind, on success and on failure. A test
 * writes registry keys and attaches a RAM register window, builds the device, runs Setup, then
 * inspects the shared block and the requests the scripted handler recorded. The failure cases are
 * table-driven: each spoils one precondition, expects Setup to fail with resource counts restored,
 * and then sets up a plain Uart16550 from the same keys.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "driver/uart16550/uart16550.h"
#include "platform/host/registry.h"
#include "platform/host/resources.h"
#include "tests/sharedisr/shared_isr_rig.h"

namespace sharedisr_test {
namespace {

class SharedIsrSetup : public SharedIsrRig {};

TEST_F(SharedIsrSetup, FillsTheBlockAndHandsItToTheHandler) {
  UseScriptedHandler();
  AttachRam();
  DevicePtr uart = MakeDevice();
  ASSERT_TRUE(uart->Setup());

  const SharedIsrBlock* header = uart->SharedBlock();
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->blockAddress, static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(uart->sharedBlock)));
  EXPECT_EQ(header->blockSize, 4096u);
  EXPECT_EQ(header->sysIntr, kSysIntr);
  EXPECT_EQ(header->intrDoneInIsr, 0u);
  EXPECT_EQ(header->staticRegBase, kComBase);
  EXPECT_EQ(header->addressSpace, 1u);
  EXPECT_EQ(header->waterMarkLevel, 8u);
  EXPECT_EQ(header->regStride, 1u);
  EXPECT_EQ(header->receiveHeld, 0u);
  // The layout fills the 4096 bytes exactly. The receive queue has 2744 - 44 = 2700 bytes, which
  // is 20 of header plus 1340 two-byte entries; the transmit queue has 4096 - 2744 = 1352, which
  // is 20 plus 1332 one-byte entries.
  EXPECT_EQ(header->rxQueueOffset, 44u);
  EXPECT_EQ(header->txQueueOffset, 2744u);

  const BYTE* base = static_cast<const BYTE*>(uart->sharedBlock);
  EXPECT_EQ(reinterpret_cast<const BYTE*>(uart->rxQueue), base + 44);
  EXPECT_EQ(reinterpret_cast<const BYTE*>(uart->txQueue), base + 2744);
  EXPECT_EQ(uart->rxQueue->entryCount, 1340u);
  EXPECT_EQ(uart->rxQueue->halfCount, 670u);
  EXPECT_EQ(uart->txQueue->entryCount, 1332u);
  EXPECT_EQ(uart->txQueue->halfCount, 666u);
  // The indices are unsigned, so a zero sum stands for all four being zero, meaning both queues
  // start empty.
  EXPECT_EQ(uart->rxQueue->writeIndex + uart->rxQueue->readIndex + uart->txQueue->writeIndex +
                uart->txQueue->readIndex,
            0u);

  EXPECT_EQ(script.block.load(), uart->SharedBlock());
  // Exactly one request is expected, carrying the whole block rather than just its header.
  EXPECT_EQ(script.Codes(), std::vector<DWORD>{kIsrRequestAcceptBlock});
  EXPECT_EQ(script.InputLengths(), std::vector<DWORD>{4096});
}

TEST_F(SharedIsrSetup, RaisesTheOneByteTriggerToFour) {
  UseScriptedHandler();
  AttachRam();
  SetDeviceValue("WaterMarker", 2);
  DevicePtr uart = MakeDevice();
  ASSERT_TRUE(uart->Setup());
  // The device key asks for 2, yet the field, the FIFO trigger bits (0x40 selects four bytes) and
  // the level given to the handler must all agree on 4.
  EXPECT_EQ(uart->waterMarker, 4u);
  EXPECT_EQ(uart->TriggerBits(), 0x40);
  EXPECT_EQ(uart->SharedBlock()->waterMarkLevel, 4u);
}

TEST_F(SharedIsrSetup, PassesIntrDoneInIsrFromTheDeviceKey) {
  UseScriptedHandler();
  AttachRam();
  SetDeviceValue("IntrDoneInISR", 1);
  DevicePtr uart = MakeDevice();
  ASSERT_TRUE(uart->Setup());
  EXPECT_EQ(uart->SharedBlock()->intrDoneInIsr, 1u);
}

TEST_F(SharedIsrSetup, DestructionReleasesEverything) {
  UseScriptedHandler();
  AttachRam();
  {
    DevicePtr uart = StartDevice();
    ASSERT_NE(uart->isrHandle, nullptr);
  }
  EXPECT_EQ(script.block.load(), nullptr);  // the handler was unloaded
  ExpectAllReleased();
}

// One way to make Setup fail. The prepare step runs after the RAM window is attached and before
// the device is made.
struct SetupFailure {
  const char* name;
  std::function<void(SharedIsrRig&)> prepare;
  std::vector<DWORD> requests;  // what the scripted handler was sent
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const SetupFailure& failure, std::ostream* out) { *out << failure.name; }

class SharedIsrSetupFailure : public SharedIsrRig, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(SharedIsrSetupFailure, LeavesNothingBehindAndAPlainUartStillSetsUp) {
  AttachRam();
  GetParam().prepare(*this);
  {
    DevicePtr uart = MakeDevice();
    EXPECT_FALSE(uart->Setup());
  }
  // Injected failures must be gone before the plain device is created, or they could hit its
  // allocations instead.
  host::ClearFailureInjection();
  // Compared after the device is destroyed, so a request sent during destruction would count too.
  EXPECT_EQ(script.Codes(), GetParam().requests);
  ExpectAllReleased();

  // The factory's fall-back: the same keys make a working plain 16550.
  Uart16550* plain = kernel::NewObject<Uart16550>(kActivePath, &core, &binding);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->Setup());
  // This pointer has no owning wrapper, so it must be deleted before the resources are counted
  // again.
  kernel::DeleteObject(plain);
  ExpectAllReleased();
}

// An empty request list means Setup must fail before the handler is sent anything. Only the
// refusing handler sees requests: the offer of the block, then its withdrawal.
const SetupFailure kSetupFailures[] = {
    {"IrqZero", [](SharedIsrRig& rig) { rig.WriteDeviceKeys("scripted.dll", "Scripted", 0); },
     {}},
    {"Irq255",
     [](SharedIsrRig& rig) { rig.WriteDeviceKeys("scripted.dll", "Scripted", 255); }, {}},
    {"EmptyLibraryName",
     [](SharedIsrRig& rig) { rig.WriteDeviceKeys("", "Scripted", kIrq); }, {}},
    {"EmptyEntryName",
     [](SharedIsrRig& rig) { rig.WriteDeviceKeys("scripted.dll", "", kIrq); }, {}},
    {"HandlerNotInstalled",
     [](SharedIsrRig& rig) { rig.WriteDeviceKeys("missing.dll", "Scripted", kIrq); }, {}},
    {"HandlerRefusesTheBlock",
     [](SharedIsrRig& rig) {
       rig.WriteDeviceKeys("scripted.dll", "Scripted", kIrq);
       // The keys are valid here; the refusal comes from the handler's answer, so the block
       // already exists and has to be released.
       SharedIsrRig::script.acceptBlock.store(false);
     },
     {kIsrRequestAcceptBlock, kIsrRequestAbandonBlock}},
    {"BlockAllocationFails",
     [](SharedIsrRig& rig) {
       rig.WriteDeviceKeys("scripted.dll", "Scripted", kIrq);
       // The 1 makes the first allocation of this kind fail.
       host::FailNthCreation(host::ResourceKind::UncachedMemory, 1);
     },
     {}},
    {"HandlerLoadFails",
     [](SharedIsrRig& rig) {
       rig.WriteDeviceKeys("scripted.dll", "Scripted", kIrq);
       host::FailNthCreation(host::ResourceKind::Handler, 1);
     },
     {}},
};

// The case names become part of the test names, so they may hold only letters and digits and must
// be unique.
INSTANTIATE_TEST_SUITE_P(Failures, SharedIsrSetupFailure, ::testing::ValuesIn(kSetupFailures),
                         [](const ::testing::TestParamInfo<SetupFailure>& info) { return std::string(info.param.name); });

TEST_F(SharedIsrSetup, RequestAfterARefusalCarriesTheHeader) {
  UseScriptedHandler();
  AttachRam();
  script.acceptBlock.store(false);
  DevicePtr uart = MakeDevice();
  EXPECT_FALSE(uart->Setup());
  // The offer passes all 4096 bytes; the abandon request passes 44, the header that ends where the
  // receive queue starts.
  EXPECT_EQ(script.InputLengths(), (std::vector<DWORD>{4096, 44}));
}

TEST_F(SharedIsrSetup, FailsWithoutAnInterruptDescription) {
  AttachRam();
  UseScriptedHandler();
  // Unlike the IrqZero case, the value is absent altogether, and no block pointer may remain after
  // the failed Setup.
  host::DeleteRegistryValue(kDeviceKeyPath, "Irq");
  {
    DevicePtr uart = MakeDevice();
    EXPECT_FALSE(uart->Setup());
    EXPECT_EQ(uart->sharedBlock, nullptr);
  }
  ExpectAllReleased();
}

}  // namespace
}  // namespace sharedisr_test
