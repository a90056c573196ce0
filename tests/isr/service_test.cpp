#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "isr/uart_isr_service.h"
#include "machine/uart16550/uart16550_model.h"
#include "platform/host/host_machine.h"
#include "platform/host/interrupt_handler_table.h"
#include "tests/isr/test_block.h"

namespace {

using machine::uart16550::TimeMode;
using machine::uart16550::Uart16550Model;
using Entry = std::pair<BYTE, BYTE>;  // IIR & 0x0F, data
using isr_test::TestBlock;

// The handler serviced from the test's thread, against the 16550 model at
// 0x3F8: the test plays the interrupt controller (calls Service) and the
// driver (pops the receive queue, pushes the transmit queue).
class UartIsrServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc = &host::InstallFreshMachine();
    Uart16550Model::Options options;
    options.regStride = 1;
    options.timeMode = TimeMode::kUnpaced;
    uart = std::make_unique<Uart16550Model>(options);
    ASSERT_TRUE(pc->Io().Attach(isr_test::kComBase, 8, uart.get()));
    uart->Write(3, 0x83);  // DLAB: divisor 1
    uart->Write(0, 0x01);
    uart->Write(1, 0x00);
    uart->Write(3, 0x03);  // 8N1
    uart->Write(2, 0x07);  // FIFOs on and reset, one-byte trigger
    uart->Write(4, 0x08);  // OUT2
    uart->Write(1, 0x0D);  // received data, line and modem status
  }
  void TearDown() override { pc->Io().Detach(isr_test::kComBase); }

  void Accept(TestBlock& block) { ASSERT_TRUE(service.Accept(block.Address(), block.Size())); }

  static std::vector<Entry> PopAll(TestBlock& block) {
    std::vector<Entry> entries;
    BYTE iir = 0;
    BYTE data = 0;
    while (block.PopRx(&iir, &data)) entries.emplace_back(iir & 0x0F, data);
    return entries;
  }
  static std::vector<Entry> Characters(const std::string& text) {
    std::vector<Entry> entries;
    for (char c : text) entries.emplace_back(0x4, static_cast<BYTE>(c));
    return entries;
  }

  machine::Machine* pc = nullptr;
  std::unique_ptr<Uart16550Model> uart;
  isr::UartIsrService service;
};

TEST_F(UartIsrServiceTest, QueuesOneEntryPerCharacterAndNamesTheSystemInterrupt) {
  TestBlock block;
  Accept(block);
  uart->InjectReceived({'a', 'b', 'c'});
  EXPECT_EQ(service.Service(), isr_test::kSysIntr);
  EXPECT_EQ(PopAll(block), Characters("abc"));
  EXPECT_EQ(uart->Peek().iir & 0x01, 0x01);  // nothing left pending
}

TEST_F(UartIsrServiceTest, ChainsWhenTheUartHasNothingPending) {
  TestBlock block;
  Accept(block);
  EXPECT_EQ(service.Service(), host::kSysIntrChain);
  EXPECT_EQ(block.RxUsed(), 0u);
}

TEST_F(UartIsrServiceTest, LineStatusGoesAheadOfItsCharacter) {
  TestBlock block;
  Accept(block);
  uart->InjectReceived({'p'}, 0x04);  // parity error
  uart->InjectBreak();
  EXPECT_EQ(service.Service(), isr_test::kSysIntr);
  const std::vector<Entry> entries = PopAll(block);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].first, 0x6);
  EXPECT_EQ(entries[0].second & 0x1E, 0x04);
  EXPECT_EQ(entries[1], Entry(0x4, 'p'));
  EXPECT_EQ(entries[2].first, 0x6);
  EXPECT_EQ(entries[2].second & 0x1E, 0x10);
  EXPECT_EQ(entries[3], Entry(0x4, 0x00));
}

TEST_F(UartIsrServiceTest, ModemChangeIsQueuedWithTheMsr) {
  TestBlock block;
  Accept(block);
  uart->SetModemInputs(0x10);  // CTS comes on
  EXPECT_EQ(service.Service(), isr_test::kSysIntr);
  const std::vector<Entry> entries = PopAll(block);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, 0x0);
  EXPECT_EQ(entries[0].second & 0x11, 0x11);
}

TEST_F(UartIsrServiceTest, MovesTheTransmitQueueIntoThrAndAsksForMore) {
  TestBlock block;
  Accept(block);
  std::vector<BYTE> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back(static_cast<BYTE>('A' + i % 26));
    ASSERT_TRUE(block.PushTx(sent.back()));
  }
  uart->Write(1, 0x0F);  // the driver turns the THR-empty interrupt on
  EXPECT_EQ(service.Service(), isr_test::kSysIntr);
  EXPECT_EQ(block.TxUsed(), 0u);
  EXPECT_EQ(uart->TakeTransmitted(), sent);
  const std::vector<Entry> entries = PopAll(block);
  ASSERT_FALSE(entries.empty());
  for (const Entry& entry : entries) EXPECT_EQ(entry.first, 0x2);
}

TEST_F(UartIsrServiceTest, SendsNothingWhileTheThrEmptyInterruptIsOff) {
  TestBlock block;
  Accept(block);
  ASSERT_TRUE(block.PushTx('q'));
  uart->InjectReceived({'r'});
  service.Service();
  EXPECT_TRUE(uart->TakeTransmitted().empty());
  EXPECT_EQ(block.TxUsed(), 1u);
}

// A full queue stops the handler taking characters: it turns the receive
// interrupts off and tells the driver, so the characters wait in the FIFO
// (and overrun there only as the part would) until the driver has drained
// the queue and turned them on again. Nothing is lost.
TEST_F(UartIsrServiceTest, FullReceiveQueueLeavesCharactersInTheChipUntilTheDriverDrains) {
  TestBlock block(kMinSharedIsrBlockBytes);  // 60 receive entries
  Accept(block);
  const DWORD count = block.Rx()->entryCount;
  ASSERT_EQ(count, 60u);
  const std::size_t fitted = count - 1 - isr::kReservedEntries;
  std::string sent;
  for (int round = 0; round < 4; ++round) {
    std::vector<BYTE> bytes;
    for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<BYTE>('0' + (round * 16 + i) % 64));
    uart->InjectReceived(bytes);
    service.Service();
    sent.append(bytes.begin(), bytes.end());
  }
  EXPECT_EQ(block.RxUsed(), fitted);
  EXPECT_EQ(uart->Peek().rxLevel, sent.size() - fitted) << "the rest waits in the FIFO";
  EXPECT_EQ(uart->Peek().ier & 0x01, 0) << "received-data interrupt off";
  EXPECT_EQ(uart->Peek().ier & 0x04, 0x04) << "line status stays on";
  EXPECT_FALSE(uart->Peek().irqOutput) << "no interrupt storm";
  EXPECT_NE(block.Header()->receiveHeld, 0u);

  // The driver drains the queue and turns receiving on again.
  std::vector<Entry> entries = PopAll(block);
  block.Header()->receiveHeld = 0;
  uart->Write(1, static_cast<BYTE>(uart->Peek().ier | 0x01));
  service.Service();
  const std::vector<Entry> rest = PopAll(block);
  entries.insert(entries.end(), rest.begin(), rest.end());
  EXPECT_EQ(entries, Characters(sent)) << "in order, nothing lost, no loss reported";
  EXPECT_EQ(block.Header()->receiveHeld, 0u);
}

// The depth the driver asks for holds the receiver as a full queue does; 0
// lets the queue fill.
TEST_F(UartIsrServiceTest, TheDriversDepthHoldsTheReceiverEarly) {
  TestBlock block;
  DWORD* limit = RxDepthLimitWord(block.Address(), block.Header()->txQueueOffset);
  StoreQueueIndex(limit, 5);
  Accept(block);
  const std::string sent = "abcdefghijklmnop";
  uart->InjectReceived(std::vector<BYTE>(sent.begin(), sent.end()));
  service.Service();
  EXPECT_EQ(block.RxUsed(), 5u);
  EXPECT_EQ(uart->Peek().rxLevel, 11u) << "the rest waits in the FIFO";
  EXPECT_EQ(uart->Peek().ier & 0x01, 0) << "received-data interrupt off";
  EXPECT_NE(block.Header()->receiveHeld, 0u);

  // Drained and resumed: the next five, and no more.
  std::vector<Entry> entries = PopAll(block);
  auto resume = [&] {
    block.Header()->receiveHeld = 0;
    uart->Write(1, static_cast<BYTE>(uart->Peek().ier | 0x01));
    service.Service();
  };
  resume();
  EXPECT_EQ(block.RxUsed(), 5u);
  std::vector<Entry> more = PopAll(block);
  entries.insert(entries.end(), more.begin(), more.end());

  // No depth asked for: the rest at once.
  StoreQueueIndex(limit, 0);
  resume();
  EXPECT_EQ(block.RxUsed(), 6u);
  more = PopAll(block);
  entries.insert(entries.end(), more.begin(), more.end());
  EXPECT_EQ(entries, Characters(sent)) << "in order, nothing lost";
  EXPECT_EQ(block.Header()->receiveHeld, 0u);
}

TEST_F(UartIsrServiceTest, ReportsFindRoomInAFullQueue) {
  TestBlock block(kMinSharedIsrBlockBytes);
  Accept(block);
  const DWORD count = block.Rx()->entryCount;
  for (int round = 0; round < 5; ++round) {
    uart->InjectReceived(std::vector<BYTE>(16, 'f'));
    service.Service();
  }
  uart->SetModemInputs(0x10);
  service.Service();
  uart->Write(1, 0x0F);  // THR empty with nothing queued: a THR-empty report
  service.Service();
  EXPECT_EQ(block.RxUsed(), count - 1);  // never the last free entry
  const std::vector<Entry> entries = PopAll(block);
  ASSERT_EQ(entries.size(), count - 1);
  EXPECT_EQ(entries[entries.size() - 3].first, 0x6);
  EXPECT_EQ(entries[entries.size() - 2].first, 0x0);
  EXPECT_EQ(entries[entries.size() - 2].second & 0x11, 0x11);
  EXPECT_EQ(entries[entries.size() - 1].first, 0x2);
}

TEST_F(UartIsrServiceTest, ACorruptIndexMakesItWriteNothing) {
  TestBlock block;
  Accept(block);
  const std::vector<BYTE> before(static_cast<BYTE*>(block.Address()),
                                 static_cast<BYTE*>(block.Address()) + block.Size());
  StoreQueueIndex(&block.Rx()->writeIndex, 5000);
  StoreQueueIndex(&block.Tx()->writeIndex, 0xFFFFFFFFu);
  uart->Write(1, 0x0F);
  uart->InjectReceived({'x', 'y'});
  service.Service();
  std::vector<BYTE> after(static_cast<BYTE*>(block.Address()), static_cast<BYTE*>(block.Address()) + block.Size());
  // Only the two indices the test wrote differ.
  std::size_t differing = 0;
  for (std::size_t i = 0; i < before.size(); ++i) differing += before[i] != after[i] ? 1 : 0;
  EXPECT_LE(differing, 6u);
  EXPECT_EQ(LoadQueueIndex(&block.Rx()->writeIndex), 5000u);
  EXPECT_EQ(LoadQueueIndex(&block.Tx()->readIndex), 0u);
  EXPECT_TRUE(uart->TakeTransmitted().empty());
}

}  // namespace
