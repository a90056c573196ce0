// The variant on the 16550 model with the real handler at interrupt time,
// against the recording stand-in for the serial core.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/device/scoped_lock.h"
#include "platform/comm_records.h"
#include "tests/sharedisr/shared_isr_rig.h"

namespace sharedisr_test {
namespace {

using machine::uart16550::TimeMode;

class SharedIsrOnTheModel : public SharedIsrRig {
 protected:
  void Open(TimeMode mode = TimeMode::kUnpaced, DWORD intrDoneInIsr = 0) {
    UseRealHandler();
    SetDeviceValue("IntrDoneInISR", intrDoneInIsr);
    AttachModel(mode);
    uart = StartDevice();
    ASSERT_TRUE(uart->OpenDevice());
  }
  void TearDown() override {
    if (uart) uart->CloseDevice();
    uart.reset();
    SharedIsrRig::TearDown();
  }
  bool LogHas(const std::string& entry) {
    return core.Await([&] { return std::find(core.log.begin(), core.log.end(), entry) != core.log.end(); });
  }
  // The log without the transmit steps the THR-empty reports bring.
  std::vector<std::string> ReceiveLog() {
    std::vector<std::string> log;
    for (const std::string& entry : core.Log()) {
      if (entry.rfind("tx:", 0) != 0 && entry != "bits:4") log.push_back(entry);
    }
    return log;
  }
  void Mask(bool mask) { kernel::MaskInterrupt(kSysIntr, mask ? TRUE : FALSE); }
  // What the chip put on the line, until n bytes came (bounded).
  std::vector<BYTE> AwaitTransmitted(std::size_t n) {
    std::vector<BYTE> sent;
    Eventually([&] {
      const std::vector<BYTE> more = model->TakeTransmitted();
      sent.insert(sent.end(), more.begin(), more.end());
      return sent.size() >= n;
    });
    return sent;
  }

  DevicePtr uart;
};

TEST_F(SharedIsrOnTheModel, OneWakeUpServesEverythingTheHandlerFoundInOrder) {
  Open();
  const std::uint64_t before = Deliveries();
  Mask(true);  // everything arrives before the handler runs once
  model->InjectReceived({'a', 'b'});
  model->InjectBreak();
  model->InjectReceived({'c'});
  Mask(false);
  ASSERT_TRUE(LogHas(std::string("rx:") + '\0' + "c"));
  EXPECT_EQ(ReceiveLog(), (std::vector<std::string>{"bits:2", "rx:ab", "bits:1", "line", "bits:2",
                                                     std::string("rx:") + '\0' + "c"}));
  EXPECT_EQ(core.Received(), (std::vector<BYTE>{'a', 'b', 0, 'c'}));
  EXPECT_NE(core.Events() & EV_BREAK, 0u);
  EXPECT_EQ(uart->GetAndClearLineErrors(), 0u);  // a break is EV_BREAK alone
  ASSERT_TRUE(Eventually([&] { return !InService(); }));
  EXPECT_EQ(Deliveries() - before, 1u);
}

TEST_F(SharedIsrOnTheModel, ChipOverrunBecomesALineError) {
  Open();
  model->InjectOverrun();
  model->InjectReceived({'z'});
  ASSERT_TRUE(LogHas("rx:z"));
  EXPECT_EQ(uart->GetAndClearLineErrors(), CE_OVERRUN);
  EXPECT_NE(core.Events() & EV_ERR, 0u);
}

TEST_F(SharedIsrOnTheModel, ModemChangeReachesTheCore) {
  Open();
  model->SetModemInputs(0x10 | 0x80);  // CTS and DCD come on
  ASSERT_TRUE(LogHas("modem"));
  EXPECT_EQ(core.Events() & (EV_CTS | EV_RLSD), EV_CTS | EV_RLSD);
}

// A read of MSR on the driver's side (an application's modem-status
// request) that comes before the handler sees CTS rise takes the change, and
// the handler never queues it: that read restarts the held transfer.
TEST_F(SharedIsrOnTheModel, ModemReadThatTakesTheRiseRestartsTheHeldTransfer) {
  Open();
  {
    ScopedLock hold(&uart->deviceLock);
    uart->dcb.fOutxCtsFlow = 1;
  }
  std::vector<BYTE> bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i % 253);
  core.Transmit(bytes);
  ASSERT_EQ(uart->txFlowBlocked.load(), 1u);
  ASSERT_EQ(core.TxDone(), 0u);

  Mask(true);  // the handler does not run before the read
  model->SetModemInputs(0x10);
  EXPECT_EQ(uart->ReadModemLines(), MS_CTS_ON);
  Mask(false);

  const std::vector<BYTE> sent = AwaitTransmitted(bytes.size());
  EXPECT_TRUE(sent == bytes) << sent.size() << " bytes on the line";
  EXPECT_NE(core.Events() & EV_CTS, 0u);
}

TEST_F(SharedIsrOnTheModel, TransmitQueueTakes1330Of2000AndTheRestFollows) {
  Open();
  std::vector<BYTE> bytes(2000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i % 251);
  core.Transmit(bytes);
  // The first offer fills the queue; a THR-empty wake-up left over from the
  // open may be logged before it, with nothing to offer.
  const std::vector<std::string> log = core.Log();
  const auto firstOffer = std::find_if(log.begin(), log.end(), [](const std::string& entry) {
    return entry.rfind("tx:", 0) == 0 && entry != "tx:0";
  });
  ASSERT_NE(firstOffer, log.end());
  EXPECT_EQ(*firstOffer, "tx:1330");
  const std::vector<BYTE> sent = AwaitTransmitted(bytes.size());
  EXPECT_TRUE(sent == bytes) << sent.size() << " bytes on the line";
  EXPECT_EQ(core.TxDone(), bytes.size());
}

TEST_F(SharedIsrOnTheModel, FlushTransmitterDropsWhatIsQueued) {
  Open(TimeMode::kPaced);  // 9600 baud from OpenDevice: the queue drains slowly
  core.Transmit(std::vector<BYTE>(1000, 'q'));
  uart->FlushTransmitter();
  EXPECT_EQ(QueueUsed(uart->txQueue->writeIndex, uart->txQueue->readIndex, uart->txQueue->entryCount), 0u);
  // What was in the FIFO and THR goes out, and then nothing more.
  ASSERT_TRUE(Eventually([&] {
    const machine::uart16550::RegisterPeek peek = model->Peek();
    return peek.txLevel == 0 && (peek.lsr & 0x40) != 0;
  }));
  const std::size_t sent = model->TakeTransmitted().size();
  EXPECT_LT(sent, 100u);
  // The transmitter still works afterwards.
  core.Transmit({'o', 'k'});
  const std::vector<BYTE> after = AwaitTransmitted(2);
  EXPECT_EQ(std::vector<BYTE>(after.end() - std::min<std::size_t>(2, after.size()), after.end()),
            (std::vector<BYTE>{'o', 'k'}));
}

TEST_F(SharedIsrOnTheModel, FlushReceiverDropsWhatTheChipHolds) {
  Open();
  Mask(true);
  model->InjectReceived({'x', 'y'});
  uart->FlushReceiver();
  Mask(false);
  model->InjectReceived({'n'});
  ASSERT_TRUE(LogHas("rx:n"));
  EXPECT_EQ(core.Received(), std::vector<BYTE>{'n'});
}

TEST_F(SharedIsrOnTheModel, MemoryMappedRegistersAtAStrideServeBothDirections) {
  UseRealHandler();
  AttachMappedModel(0xFED00000u, 4);
  uart = StartDevice();
  ASSERT_TRUE(uart->OpenDevice());
  const SharedIsrBlock* header = uart->SharedBlock();
  EXPECT_EQ(header->addressSpace, 0u);
  EXPECT_EQ(header->regStride, 4u);
  EXPECT_NE(header->staticRegBase, 0u);

  model->InjectReceived({'m', 'e', 'm'});
  ASSERT_TRUE(LogHas("rx:mem"));
  core.Transmit({'o', 'u', 't'});
  EXPECT_EQ(AwaitTransmitted(3), (std::vector<BYTE>{'o', 'u', 't'}));
}

class SharedIsrAckOnTheModel : public SharedIsrOnTheModel, public ::testing::WithParamInterface<DWORD> {};

TEST_P(SharedIsrAckOnTheModel, EachWakeUpEndsItsService) {
  Open(TimeMode::kUnpaced, GetParam());
  for (char c : std::string("ack")) {
    model->InjectReceived({static_cast<BYTE>(c)});
    ASSERT_TRUE(LogHas(std::string("rx:") + c));
    EXPECT_TRUE(Eventually([&] { return !InService(); }));
  }
  EXPECT_EQ(core.Received(), (std::vector<BYTE>{'a', 'c', 'k'}));
}

INSTANTIATE_TEST_SUITE_P(IntrDoneInIsr, SharedIsrAckOnTheModel, ::testing::Values(DWORD{0}, DWORD{1}));

}  // namespace
}  // namespace sharedisr_test
