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

TEST_F(UartIsrServiceTest, FullReceiveQueueDropsCharactersAndReportsTheLoss) {
  TestBlock block(kMinSharedIsrBlockBytes);  // 60 receive entries
  Accept(block);
  const DWORD count = block.Rx()->entryCount;
  ASSERT_EQ(count, 60u);
  std::string expected;
  for (int round = 0; round < 6; ++round) {
    std::vector<BYTE> bytes;
    for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<BYTE>('0' + (round * 16 + i) % 64));
    uart->InjectReceived(bytes);
    service.Service();
    expected.append(bytes.begin(), bytes.end());
    // The chip is drained whatever the queue's room: no interrupt stays pending.
    EXPECT_EQ(uart->Peek().rxLevel, 0u);
    EXPECT_FALSE(uart->Peek().irqOutput);
    EXPECT_LT(block.RxUsed(), count);
  }
  std::vector<Entry> entries = PopAll(block);
  // The characters that fitted, in order, then one line-status entry with
  // the overrun bit.
  const std::size_t fitted = count - 1 - isr::kReservedEntries;
  ASSERT_EQ(entries.size(), fitted + 1);
  EXPECT_EQ(std::vector<Entry>(entries.begin(), entries.begin() + fitted), Characters(expected.substr(0, fitted)));
  EXPECT_EQ(entries.back().first, 0x6);
  EXPECT_EQ(entries.back().second & 0x02, 0x02);

  // Losses while that report was queued belong to it; once the driver has
  // room again, what arrives is queued as usual.
  uart->InjectReceived({'n', 'e', 'w'});
  service.Service();
  EXPECT_EQ(PopAll(block), Characters("new"));

  // A new episode is reported anew.
  for (int round = 0; round < 5; ++round) {
    uart->InjectReceived(std::vector<BYTE>(16, 'x'));
    service.Service();
  }
  entries = PopAll(block);
  ASSERT_EQ(entries.size(), fitted + 1);
  EXPECT_EQ(entries.back().first, 0x6);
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
