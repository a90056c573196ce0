/*
 * Checks the rules for the memory block that a driver shares with the interrupt handler. The
 * direct tests pin down the layout and run the block check on good blocks and on a table of
 * spoiled ones, each with the verdict it must get. The later tests send blocks through a loaded
 * handler and through the service object, where the state between calls matters: an accepted block
 * is held until a request to abandon it names its address.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "isr/block_check.h"
#include "isr/uart_isr.h"
#include "isr/uart_isr_service.h"
#include "platform/kernel.h"
#include "platform/host/host_machine.h"
#include "platform/host/interrupt_handler_table.h"
#include "platform/host/resources.h"
#include "tests/isr/test_block.h"

namespace {

using isr::BlockVerdict;
using isr_test::TestBlock;

// For 4096 bytes: the receive queue starts at 44, its 16-byte header ends at 60, and 1340 two-byte
// entries reach 2740. A spare word of four bytes fills the gap to 2744. The transmit queue's
// header ends at 2760, and its 1332 one-byte entries reach 4092.
TEST(SharedBlockLayout, PageSplitsAsTheDriverExpects) {
  TestBlock block;
  EXPECT_EQ(block.Header()->rxQueueOffset, 44u);
  EXPECT_EQ(block.Header()->txQueueOffset, 2744u);
  EXPECT_EQ(block.Rx()->entryCount, 1340u);
  EXPECT_EQ(block.Rx()->halfCount, 670u);
  EXPECT_EQ(block.Tx()->entryCount, 1332u);
  EXPECT_EQ(block.Tx()->halfCount, 666u);
  // The transmit ring's last entry is byte 4091; 4092..4095 are spare.
  EXPECT_EQ(block.Header()->txQueueOffset + sizeof(IsrQueue) + block.Tx()->entryCount - 1, 4091u);
}

TEST(SharedBlockCheck, AcceptsWhatTheDriverLaysOut) {
  // Runs from the smallest permitted size upwards, so the check and the layout functions have to
  // agree on more than the one page pinned above.
  for (DWORD size : {kMinSharedIsrBlockBytes, DWORD{1024}, DWORD{4096}, DWORD{8192}}) {
    TestBlock block(size);
    isr::AcceptedBlock accepted;
    EXPECT_EQ(isr::CheckSharedBlock(block.Address(), size, &accepted), BlockVerdict::kAccepted) << size;
    EXPECT_EQ(accepted.rxEntryCount, RxEntryCount(size));
    EXPECT_EQ(accepted.txEntryCount, TxEntryCount(size));
    EXPECT_EQ(accepted.sysIntr, isr_test::kSysIntr);
    // The receive queue's spare word, just before the transmit queue.
    EXPECT_EQ(reinterpret_cast<BYTE*>(accepted.rxDepthLimit),
              static_cast<BYTE*>(block.Address()) + block.Header()->txQueueOffset - 4);
  }
}

// One way to break a valid block. spoil may change the block, the length passed along with it, or
// both, and verdict is the refusal that must result.
struct BadBlock {
  const char* name;
  std::function<void(TestBlock&, DWORD& length)> spoil;
  BlockVerdict verdict;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const BadBlock& bad, std::ostream* out) { *out << bad.name; }

class SharedBlockRefusal : public ::testing::TestWithParam<BadBlock> {};

TEST_P(SharedBlockRefusal, RefusesABlockThatDoesNotFit) {
  TestBlock block;
  DWORD length = block.Size();
  GetParam().spoil(block, length);
  isr::AcceptedBlock accepted;
  // The second check in the failure message is evaluated only when the comparison fails, to print
  // the verdict by name.
  EXPECT_EQ(isr::CheckSharedBlock(block.Address(), length, &accepted), GetParam().verdict)
      << isr::BlockVerdictName(isr::CheckSharedBlock(block.Address(), length, &accepted));
}

SharedIsrBlock& H(TestBlock& b) { return *b.Header(); }

// The rows start from a fresh valid block and spoil as little as they can, so that the intended
// rule is the one that refuses. Where a row changes entryCount to test the queue's extent, it sets
// halfCount to match, or the count rule would answer first.
const BadBlock kBadBlocks[] = {
    {"ShorterThanAnyBlock", [](TestBlock&, DWORD& n) { n = kMinSharedIsrBlockBytes - 1; }, BlockVerdict::kTooSmall},
    {"LengthIsNotBlockSize", [](TestBlock&, DWORD& n) { n = 2048; }, BlockVerdict::kSizeMismatch},
    {"BlockSizeLargerThanGiven", [](TestBlock& b, DWORD&) { H(b).blockSize = 8192; }, BlockVerdict::kSizeMismatch},
    {"AnotherBlocksAddress", [](TestBlock& b, DWORD&) { H(b).blockAddress += 4096; },
     BlockVerdict::kAddressMismatch},
    {"SysIntrZero", [](TestBlock& b, DWORD&) { H(b).sysIntr = 0; }, BlockVerdict::kBadSysIntr},
    {"SysIntrAllOnes", [](TestBlock& b, DWORD&) { H(b).sysIntr = 0xFFFFFFFFu; }, BlockVerdict::kBadSysIntr},
    {"AddressSpaceTwo", [](TestBlock& b, DWORD&) { H(b).addressSpace = 2; }, BlockVerdict::kBadAddressSpace},
    {"RegisterBaseZero", [](TestBlock& b, DWORD&) { H(b).staticRegBase = 0; }, BlockVerdict::kBadRegisters},
    {"StrideZero", [](TestBlock& b, DWORD&) { H(b).regStride = 0; }, BlockVerdict::kBadRegisters},
    {"StrideHuge", [](TestBlock& b, DWORD&) { H(b).regStride = 0x10000000u; }, BlockVerdict::kBadRegisters},
    {"PortsPastTheIoSpace", [](TestBlock& b, DWORD&) { H(b).staticRegBase = 0xFFFC; },
     BlockVerdict::kBadRegisters},
    {"MemoryRegistersWrapping",
     [](TestBlock& b, DWORD&) {
       // At stride 4, registers 0 to 3 fill the 16 bytes from 0xFFFFFFF0. Register 4 would lie at
       // 2^32, which wraps to address 0 in 32 bits.
       H(b).addressSpace = 0;
       H(b).staticRegBase = 0xFFFFFFF0u;
       H(b).regStride = 4;
     },
     BlockVerdict::kBadRegisters},
    {"RxOffsetInsideHeader", [](TestBlock& b, DWORD&) { H(b).rxQueueOffset = 40; }, BlockVerdict::kBadQueueOffset},
    {"RxOffsetMisaligned", [](TestBlock& b, DWORD&) { H(b).rxQueueOffset = 46; }, BlockVerdict::kBadQueueOffset},
    {"TxOffsetPastTheBlock", [](TestBlock& b, DWORD&) { H(b).txQueueOffset = 4092; }, BlockVerdict::kBadQueueOffset},
    {"TxOffsetHuge", [](TestBlock& b, DWORD&) { H(b).txQueueOffset = 0xFFFFFFF0u; }, BlockVerdict::kBadQueueOffset},
    {"RxCountTooSmall", [](TestBlock& b, DWORD&) { b.Rx()->entryCount = 4; }, BlockVerdict::kBadQueueCount},
    {"RxHalfCountWrong", [](TestBlock& b, DWORD&) { b.Rx()->halfCount = 1000; }, BlockVerdict::kBadQueueCount},
    {"RxCountPastTheBlock",
     [](TestBlock& b, DWORD&) {
       // Two bytes for each of 0x80000000 entries make 2^32, which is 0 in 32-bit arithmetic. A
       // check that multiplied without care would take this queue for an empty one that fits.
       b.Rx()->entryCount = 0x80000000u;
       b.Rx()->halfCount = 0x40000000u;
     },
     BlockVerdict::kQueueOutOfBlock},
    {"TxCountOneTooMany",
     [](TestBlock& b, DWORD&) {
       // The block ends at 4096, so this is the smallest count that runs past it. halfCount is
       // 1337 / 2 rounded down.
       b.Tx()->entryCount = 1337;  // 2744 + 16 + 1337 = 4097
       b.Tx()->halfCount = 668;
     },
     BlockVerdict::kQueueOutOfBlock},
    {"RxRunsIntoTx",
     [](TestBlock& b, DWORD&) {
       // 44 + 16 + 2 * 1400 = 2860, which is past the transmit queue's start at 2744 but still
       // inside the block, so overlap is the only fault.
       b.Rx()->entryCount = 1400;
       b.Rx()->halfCount = 700;
     },
     BlockVerdict::kQueuesOverlap},
    {"BothQueuesAtOneOffset", [](TestBlock& b, DWORD&) { H(b).txQueueOffset = 44; }, BlockVerdict::kQueuesOverlap},
    {"RxWriteIndexOutside", [](TestBlock& b, DWORD&) { b.Rx()->writeIndex = 1340; }, BlockVerdict::kBadQueueIndex},
    {"TxReadIndexOutside", [](TestBlock& b, DWORD&) { b.Tx()->readIndex = 5000; }, BlockVerdict::kBadQueueIndex},
};

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(BadBlocks, SharedBlockRefusal, ::testing::ValuesIn(kBadBlocks),
                         [](const ::testing::TestParamInfo<BadBlock>& info) { return std::string(info.param.name); });

TEST(SharedBlockCheck, NullBlockIsRefused) {
  isr::AcceptedBlock accepted;
  // The length is a plausible one, so the null address alone causes the refusal.
  EXPECT_EQ(isr::CheckSharedBlock(nullptr, 4096, &accepted), BlockVerdict::kNoBlock);
}

// The loaded handler answers the requests as the driver relies on.
class LoadedHandler : public ::testing::Test {
 protected:
  // The handler must be registered before it can be loaded, because loading looks it up by library
  // and entry name.
  void SetUp() override {
    host::InstallFreshMachine();
    isr::RegisterUartHandler();
    handle = kernel::LoadInterruptHandler(isr::kLibraryName, isr::kEntryName, 4);
    ASSERT_NE(handle, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle may still be
    // null here.
    if (handle != nullptr) kernel::UnloadInterruptHandler(handle);
  }
  BOOL Send(DWORD code, void* input, DWORD length) {
    return kernel::SendInterruptHandlerRequest(handle, code, input, length, nullptr, 0, nullptr);
  }
  HANDLE handle = nullptr;
};

TEST_F(LoadedHandler, AcceptsOneGoodBlockOnce) {
  TestBlock block;
  EXPECT_TRUE(Send(kIsrRequestAcceptBlock, block.Address(), block.Size()));
  TestBlock other;
  // This block is as good as the first; it is refused because the handler already holds one.
  EXPECT_FALSE(Send(kIsrRequestAcceptBlock, other.Address(), other.Size()));
}

TEST_F(LoadedHandler, RefusesABadBlockAndTakesTheAbandonRequest) {
  TestBlock block;
  // halfCount keeps its value of 670, which no longer matches, so the block fails the check.
  block.Rx()->entryCount = 4000;
  EXPECT_FALSE(Send(kIsrRequestAcceptBlock, block.Address(), block.Size()));
  // The accept failed and no block is held, yet abandoning succeeds, so a driver may send this
  // request after a refusal too.
  EXPECT_TRUE(Send(kIsrRequestAbandonBlock, block.Address(), kSharedIsrHeaderBytes));
  EXPECT_FALSE(Send(0x999, block.Address(), block.Size()));
}

TEST_F(LoadedHandler, AbandonLetsGoOfTheBlockItNames) {
  TestBlock block;
  ASSERT_TRUE(Send(kIsrRequestAcceptBlock, block.Address(), block.Size()));
  TestBlock other;
  // While a block is held, another block's address is refused, and so is a length one byte short
  // of the header. The full block size is not needed to abandon.
  EXPECT_FALSE(Send(kIsrRequestAbandonBlock, other.Address(), kSharedIsrHeaderBytes));
  EXPECT_FALSE(Send(kIsrRequestAbandonBlock, block.Address(), kSharedIsrHeaderBytes - 1));
  EXPECT_TRUE(Send(kIsrRequestAbandonBlock, block.Address(), kSharedIsrHeaderBytes));
}

TEST(UartIsrService, ChainsWithoutABlock) {
  host::InstallFreshMachine();
  isr::UartIsrService service;
  // With no block there is no system interrupt to name, so the service passes the interrupt on to
  // the next handler in the chain.
  EXPECT_EQ(service.Service(), host::kSysIntrChain);
  TestBlock block;
  ASSERT_TRUE(service.Accept(block.Address(), block.Size()));
  ASSERT_TRUE(service.Abandon(block.Address(), kSharedIsrHeaderBytes));
  // Abandoning puts the service back to how it answered before the accept.
  EXPECT_EQ(service.Service(), host::kSysIntrChain);
}

}  // namespace
