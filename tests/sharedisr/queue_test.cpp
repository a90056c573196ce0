#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/comm_records.h"
#include "tests/sharedisr/shared_isr_rig.h"

namespace sharedisr_test {
namespace {

// Set up, not started: the interrupt thread does not run, so the test alone
// moves the handler's indices.
class SharedIsrQueues : public SharedIsrRig {
 protected:
  void SetUp() override {
    SharedIsrRig::SetUp();
    UseScriptedHandler();
    AttachRam();
    uart = MakeDevice();
    ASSERT_TRUE(uart->Setup());
  }
  void TearDown() override {
    uart.reset();
    SharedIsrRig::TearDown();
  }
  DWORD RxUsed() const {
    return QueueUsed(uart->rxQueue->writeIndex, uart->rxQueue->readIndex, uart->rxQueue->entryCount);
  }
  DWORD TxUsed() const {
    return QueueUsed(uart->txQueue->writeIndex, uart->txQueue->readIndex, uart->txQueue->entryCount);
  }
  bool ThrEmptyInterruptOn() { return (uart->regs->LoadIer() & 0x02) != 0; }

  DevicePtr uart;
};

TEST_F(SharedIsrQueues, EmptyTransmitQueueTakes1330BytesAndRefusesTheNext) {
  for (int i = 0; i < 1330; ++i) ASSERT_TRUE(uart->PushTxQueue(static_cast<BYTE>(i))) << i;
  EXPECT_FALSE(uart->PushTxQueue(0xAA));
  EXPECT_EQ(TxUsed(), 1330u);
  EXPECT_EQ(QueueEntries(uart->txQueue)[1329], static_cast<BYTE>(1329));
}

TEST_F(SharedIsrQueues, TransmitQueueBehindAWrappedConsumerHasTheRoomBetween) {
  uart->txQueue->readIndex = 1000;
  uart->txQueue->writeIndex = 10;  // 990 free: 988 may be used
  int accepted = 0;
  while (uart->PushTxQueue(0x55)) ++accepted;
  EXPECT_EQ(accepted, 988);
  EXPECT_EQ(uart->txQueue->writeIndex, 998u);
}

TEST_F(SharedIsrQueues, PeekOnAnEmptyQueueWritesNeitherOutput) {
  BYTE iir = 0x77;
  BYTE data = 0x99;
  EXPECT_FALSE(uart->PeekRxQueue(&iir, &data));
  EXPECT_FALSE(uart->PopRxQueue(&iir, &data));
  EXPECT_EQ(iir, 0x77);
  EXPECT_EQ(data, 0x99);
}

TEST_F(SharedIsrQueues, PeekLeavesTheEntryAndPopTakesIt) {
  QueueEntry(0xC4, 'a');
  QueueEntry(0xC6, 0x12);
  BYTE iir = 0;
  BYTE data = 0;
  ASSERT_TRUE(uart->PeekRxQueue(&iir, nullptr));
  ASSERT_TRUE(uart->PeekRxQueue(nullptr, &data));
  EXPECT_EQ(iir, 0xC4);
  EXPECT_EQ(data, 'a');
  EXPECT_EQ(RxUsed(), 2u);
  ASSERT_TRUE(uart->PopRxQueue(&iir, &data));
  ASSERT_TRUE(uart->PopRxQueue(&iir, &data));
  EXPECT_EQ(iir, 0xC6);
  EXPECT_EQ(data, 0x12);
  EXPECT_FALSE(uart->PopRxQueue(nullptr, nullptr));
}

TEST_F(SharedIsrQueues, PopWrapsTheReadIndexAtTheEndOfTheRing) {
  const DWORD last = uart->rxQueue->entryCount - 1;
  uart->rxQueue->readIndex = last;
  uart->rxQueue->writeIndex = last;
  QueueEntry(0xC4, 'z');
  EXPECT_EQ(uart->rxQueue->writeIndex, 0u);
  BYTE data = 0;
  ASSERT_TRUE(uart->PopRxQueue(nullptr, &data));
  EXPECT_EQ(data, 'z');
  EXPECT_EQ(uart->rxQueue->readIndex, 0u);
}

TEST_F(SharedIsrQueues, WrappedProducerCountsTheEntriesAcrossTheEnd) {
  uart->rxQueue->readIndex = 1000;
  uart->rxQueue->writeIndex = 10;
  int taken = 0;
  while (uart->PopRxQueue(nullptr, nullptr)) ++taken;
  EXPECT_EQ(taken, 10 - 1000 + 1340);
}

TEST_F(SharedIsrQueues, FillTransmitterQueuesWhatTheQueueHolds) {
  std::vector<BYTE> bytes(2000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 7);
  DWORD count = 2000;
  uart->FillTransmitter(bytes.data(), &count);
  EXPECT_EQ(count, 1330u);
  EXPECT_EQ(TxUsed(), 1330u);
  EXPECT_TRUE(ThrEmptyInterruptOn());
  const BYTE* entries = QueueEntries(uart->txQueue);
  EXPECT_EQ(std::vector<BYTE>(entries, entries + 1330), std::vector<BYTE>(bytes.begin(), bytes.begin() + 1330));
}

TEST_F(SharedIsrQueues, FillTransmitterWithNothingLeftKeepsTheInterruptWhileBytesWait) {
  BYTE bytes[3] = {1, 2, 3};
  DWORD count = 3;
  uart->FillTransmitter(bytes, &count);
  count = 0;
  uart->FillTransmitter(nullptr, &count);
  EXPECT_TRUE(ThrEmptyInterruptOn());
  uart->txQueue->readIndex = uart->txQueue->writeIndex;  // the handler sent them
  uart->FillTransmitter(nullptr, &count);
  EXPECT_FALSE(ThrEmptyInterruptOn());
}

TEST_F(SharedIsrQueues, FillTransmitterTakesTheThrEmptyEntriesAtTheHeadOnly) {
  QueueEntry(0xC2, 0);
  QueueEntry(0xC2, 0);
  QueueEntry(0xC4, 'a');
  QueueEntry(0xC2, 0);
  DWORD count = 0;
  uart->FillTransmitter(nullptr, &count);
  BYTE iir = 0;
  ASSERT_TRUE(uart->PeekRxQueue(&iir, nullptr));
  EXPECT_EQ(iir, 0xC4);
  EXPECT_EQ(RxUsed(), 2u);
}

TEST_F(SharedIsrQueues, FillTransmitterCountsUnreadableBytesAsTaken) {
  DWORD count = 100;
  uart->FillTransmitter(reinterpret_cast<const BYTE*>(16), &count);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(TxUsed(), 0u);
}

TEST_F(SharedIsrQueues, EachFlushEmptiesItsOwnQueueOnly) {
  for (BYTE iir : {0xC4, 0xC6, 0xC0, 0xC2}) QueueEntry(iir, 0);
  BYTE bytes[5] = {};
  DWORD count = 5;
  uart->FillTransmitter(bytes, &count);

  uart->FlushReceiver();
  EXPECT_EQ(RxUsed(), 0u);
  EXPECT_EQ(TxUsed(), 5u);

  QueueEntry(0xC4, 'b');
  uart->FlushTransmitter();
  EXPECT_EQ(TxUsed(), 0u);
  EXPECT_EQ(RxUsed(), 1u);
}

// The handler turned the received-data interrupt off for a full queue: the
// drain that makes room turns it on again, on an open port only.
TEST_F(SharedIsrQueues, DrainingAfterAHoldTurnsReceivingOnAgain) {
  for (bool open : {true, false}) {
    SCOPED_TRACE(open ? "open" : "closed");
    if (open) {
      ASSERT_TRUE(uart->OpenDevice());
    }
    uart->regs->StoreIer(static_cast<BYTE>(uart->regs->LoadIer() & ~0x01));
    uart->SharedBlock()->receiveHeld = 1;
    QueueEntry(0xC4, 'a');
    BYTE buffer[4] = {};
    DWORD count = 4;
    uart->DrainReceiver(buffer, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(uart->SharedBlock()->receiveHeld, 0u);
    EXPECT_EQ(uart->regs->LoadIer() & 0x01, open ? 0x01 : 0x00);
    if (open) {
      ASSERT_TRUE(uart->CloseDevice());
    }
  }
}

// FlushReceiver drops THR-empty entries too: while the interrupt is on, the
// chip is made to raise it again, so the transmit path is called back.
TEST_F(SharedIsrQueues, FlushReceiverRaisesAgainTheThrEmptyInterruptItsEntriesStoodFor) {
  QueueEntry(0xC2, 0);
  uart->SetTxEmptyInterrupt(TRUE);
  const BYTE ier = uart->regs->LoadIer();
  machine->Accesses().StartTrace();
  uart->FlushReceiver();
  std::vector<BYTE> ierWrites;
  for (const machine::BusAccess& access : machine->Accesses().StopTrace()) {
    if (access.write && access.address == kComBase + 1) ierWrites.push_back(access.value);
  }
  EXPECT_EQ(ierWrites, (std::vector<BYTE>{static_cast<BYTE>(ier & ~0x02), ier}));
  EXPECT_EQ(RxUsed(), 0u);
}

TEST_F(SharedIsrQueues, XonXoffKeepsTheTransmitQueueShallowEnoughForAnXoff) {
  uart->dcb.fInX = 1;
  uart->dcb.XoffLim = 256;
  std::vector<BYTE> bytes(2000, 'd');
  DWORD count = 2000;
  uart->FillTransmitter(bytes.data(), &count);
  EXPECT_EQ(count, 128u);
  // The XOFF waits behind no more than those.
  uart->SendByteNow(0x13);
  EXPECT_EQ(TxUsed(), 129u);
  EXPECT_EQ(QueueEntries(uart->txQueue)[128], 0x13);
  // A second offer tops the queue up to the same depth, no further.
  uart->txQueue->readIndex = 100;
  count = 2000;
  uart->FillTransmitter(bytes.data(), &count);
  EXPECT_EQ(count, 99u);
}

// An XOFF from the far end that the handler has queued and the core has not
// yet taken: nothing more joins the transmit queue behind it (the core will
// hold the transfer once it sees it). Once an XON follows it, the offer is
// taken again, as deep as XON/XOFF output flow control lets the queue grow.
TEST_F(SharedIsrQueues, NothingMoreIsQueuedBehindAnXoffTheHandlerFound) {
  uart->dcb.fOutX = 1;
  uart->dcb.XoffLim = 256;
  uart->dcb.XonChar = 0x11;
  uart->dcb.XoffChar = 0x13;
  std::vector<BYTE> bytes(2000, 'd');
  QueueEntry(0xC2, 0);  // the THR-empty report that brought this call
  QueueEntry(0xC4, 'x');
  QueueEntry(0xC4, 0x13);
  DWORD count = 2000;
  uart->FillTransmitter(bytes.data(), &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(TxUsed(), 0u);
  EXPECT_TRUE(ThrEmptyInterruptOn()) << "a later report brings the transmit path back";
  EXPECT_EQ(RxUsed(), 2u) << "the characters are left for the core";

  QueueEntry(0xC4, 0x11);
  count = 2000;
  uart->FillTransmitter(bytes.data(), &count);
  EXPECT_EQ(count, 128u) << "half of XoffLim";
}

// Under receive flow control the handler is asked to keep the receive queue
// within an eighth of XoffLim, at least a FIFO's worth: what waits there when
// the ring stops the far end must fit in the ring's margin beside what is
// still on its way. Without it the queue may fill.
TEST_F(SharedIsrQueues, ReceiveFlowControlBoundsTheReceiveQueue) {
  struct Case {
    const char* name;
    DWORD inX;
    DWORD rtsControl;
    DWORD dtrControl;
    WORD xoffLim;
    DWORD limit;
  };
  const Case cases[] = {
      {"no flow control", 0, RTS_CONTROL_ENABLE, DTR_CONTROL_ENABLE, 256, 0},
      {"xon/xoff", 1, RTS_CONTROL_ENABLE, DTR_CONTROL_ENABLE, 256, 32},
      {"rts handshake", 0, RTS_CONTROL_HANDSHAKE, DTR_CONTROL_ENABLE, 1024, 128},
      {"dtr handshake", 0, RTS_CONTROL_ENABLE, DTR_CONTROL_HANDSHAKE, 2000, 250},
      {"rts toggle is no flow control", 0, RTS_CONTROL_TOGGLE, DTR_CONTROL_ENABLE, 256, 0},
      {"a small margin", 1, RTS_CONTROL_ENABLE, DTR_CONTROL_ENABLE, 100, 16},
  };
  const DWORD* word = RxDepthLimitWord(uart->sharedBlock, uart->SharedBlock()->txQueueOffset);
  EXPECT_EQ(*word, 0u) << "none before the first drain";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uart->dcb.fInX = c.inX;
    uart->dcb.fRtsControl = c.rtsControl;
    uart->dcb.fDtrControl = c.dtrControl;
    uart->dcb.XoffLim = c.xoffLim;
    BYTE buffer[16];
    DWORD count = sizeof buffer;
    uart->DrainReceiver(buffer, &count);
    EXPECT_EQ(LoadQueueIndex(word), c.limit);
  }
}

// The handler may have used up the chip's THR-empty interrupt on an empty
// queue; bytes queued next must raise it afresh, not just find it on.
TEST_F(SharedIsrQueues, BytesForAnEmptyQueueRaiseTheThrEmptyInterruptAfresh) {
  uart->SetTxEmptyInterrupt(TRUE);
  const BYTE ier = uart->regs->LoadIer();
  machine->Accesses().StartTrace();
  BYTE bytes[4] = {1, 2, 3, 4};
  DWORD count = 4;
  uart->FillTransmitter(bytes, &count);
  std::vector<BYTE> ierWrites;
  for (const machine::BusAccess& access : machine->Accesses().StopTrace()) {
    if (access.write && access.address == kComBase + 1) ierWrites.push_back(access.value);
  }
  EXPECT_EQ(ierWrites, (std::vector<BYTE>{static_cast<BYTE>(ier & ~0x02), ier}));

  // With bytes still queued the interrupt is left as it is.
  machine->Accesses().StartTrace();
  count = 4;
  uart->FillTransmitter(bytes, &count);
  for (const machine::BusAccess& access : machine->Accesses().StopTrace()) {
    EXPECT_FALSE(access.write && access.address == kComBase + 1 && (access.value & 0x02) == 0);
  }
}

TEST_F(SharedIsrQueues, SendByteNowOnAnIdleTransmitterTurnsTheThrEmptyInterruptOn) {
  ASSERT_FALSE(ThrEmptyInterruptOn());
  uart->SendByteNow(0x11);
  EXPECT_EQ(TxUsed(), 1u);
  EXPECT_TRUE(ThrEmptyInterruptOn());
}

// The core's XON goes out from a transmit service: an offer of nothing with
// a buffer asks for one even with the queue empty; without one it ends them.
TEST_F(SharedIsrQueues, AnOfferOfNothingWithABufferAsksForOneMoreService) {
  ASSERT_FALSE(ThrEmptyInterruptOn());
  BYTE unused = 0;
  DWORD count = 0;
  uart->FillTransmitter(&unused, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(TxUsed(), 0u);
  EXPECT_TRUE(ThrEmptyInterruptOn());
  uart->FillTransmitter(nullptr, &count);
  EXPECT_FALSE(ThrEmptyInterruptOn());
}

TEST_F(SharedIsrQueues, HeldByCtsTheTransmitterStaysOff) {
  uart->dcb.fOutxCtsFlow = 1;  // the RAM window reads MSR 0: CTS low
  BYTE bytes[10] = {};
  DWORD count = 10;
  uart->FillTransmitter(bytes, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(TxUsed(), 0u);
  EXPECT_FALSE(ThrEmptyInterruptOn());
  EXPECT_EQ(uart->txFlowBlocked.load(), 1u);
  // An XON meanwhile waits with the held data.
  uart->SendByteNow(0x11);
  EXPECT_FALSE(ThrEmptyInterruptOn());
}

// Started: the interrupt thread serves what the test queues as the handler.
class SharedIsrWakeUp : public SharedIsrRig {
 protected:
  void Start(DWORD intrDoneInIsr = 0) {
    UseScriptedHandler();
    AttachRam();
    SetDeviceValue("IntrDoneInISR", intrDoneInIsr);
    uart = StartDevice();
  }
  void TearDown() override {
    uart.reset();
    SharedIsrRig::TearDown();
  }
  bool LogEndsWith(const std::string& last) {
    return core.Await([&] { return !core.log.empty() && core.log.back() == last; }, kBoundMs);
  }

  DevicePtr uart;
};

TEST_F(SharedIsrWakeUp, ServesAMixedQueueInOrderInOneWakeUp) {
  Start();
  QueueEntry(0xC4, 'a');
  QueueEntry(0xC4, 'b');
  QueueEntry(0xC6, 0x12);  // overrun and break
  QueueEntry(0xCC, 'c');
  RaiseInterrupt();
  ASSERT_TRUE(LogEndsWith("rx:c"));
  EXPECT_EQ(core.Log(), (std::vector<std::string>{"bits:2", "rx:ab", "bits:1", "line", "bits:2", "rx:c"}));
  EXPECT_EQ(core.Events() & (EV_ERR | EV_BREAK), EV_ERR | EV_BREAK);
  EXPECT_EQ(uart->GetAndClearLineErrors(), CE_OVERRUN);  // no CE_BREAK
  ASSERT_TRUE(Eventually([&] { return !InService(); }));
  EXPECT_EQ(Deliveries(), 1u);
}

TEST_F(SharedIsrWakeUp, DiscardsAnUndefinedIdentification) {
  Start();
  QueueEntry(0xC8, 0x41);
  QueueEntry(0xC4, 'x');
  RaiseInterrupt();
  ASSERT_TRUE(LogEndsWith("rx:x"));
  EXPECT_EQ(core.Log(), (std::vector<std::string>{"bits:0", "bits:2", "rx:x"}));
}

TEST_F(SharedIsrWakeUp, ModemEntryRaisesItsEventsOnly) {
  Start();
  QueueEntry(0xC0, 0x9B);  // delta CTS, delta DSR, delta DCD; CTS and DCD on
  RaiseInterrupt();
  ASSERT_TRUE(LogEndsWith("modem"));
  EXPECT_EQ(core.Events(), EV_CTS | EV_DSR | EV_RLSD);
}

TEST_F(SharedIsrWakeUp, CtsComingBackRestartsAHeldTransfer) {
  Start();
  uart->dcb.fOutxCtsFlow = 1;
  core.Transmit(std::vector<BYTE>(10, 'h'));
  ASSERT_EQ(core.TxDone(), 0u);
  ram->Write(6, 0x10);  // CTS as the chip now reads it
  QueueEntry(0xC0, 0x11);
  RaiseInterrupt();
  ASSERT_TRUE(core.Await([&] { return std::find(core.log.begin(), core.log.end(), "tx:10") != core.log.end(); }));
  EXPECT_EQ(core.TxDone(), 10u);
  EXPECT_EQ(uart->txFlowBlocked.load(), 0u);
}

// CTS going low holds what is already queued at once, not only what the core
// offers next; its return lets it go again.
TEST_F(SharedIsrWakeUp, CtsGoingLowHoldsTheQueuedBytes) {
  Start();
  uart->dcb.fOutxCtsFlow = 1;
  ram->Write(6, 0x10);  // CTS on
  core.Transmit(std::vector<BYTE>(100, 'q'));
  ASSERT_EQ(core.TxDone(), 100u);
  ASSERT_NE(uart->regs->LoadIer() & 0x02, 0);

  ram->Write(6, 0x00);
  QueueEntry(0xC0, 0x01);  // CTS dropped
  RaiseInterrupt();
  ASSERT_TRUE(LogEndsWith("modem"));
  EXPECT_EQ(uart->regs->LoadIer() & 0x02, 0);
  EXPECT_EQ(uart->txFlowBlocked.load(), 1u);

  ram->Write(6, 0x10);
  QueueEntry(0xC0, 0x11);  // CTS back
  kernel::SetEvent(uart->intrEvent);
  // The restarted transfer may log more after the modem entry's service.
  ASSERT_TRUE(core.Await([&] { return std::count(core.log.begin(), core.log.end(), "modem") == 2; }, kBoundMs));
  EXPECT_TRUE(Eventually([&] { return (uart->regs->LoadIer() & 0x02) != 0; }));
  EXPECT_EQ(uart->txFlowBlocked.load(), 0u);
}

class SharedIsrAcknowledge : public SharedIsrWakeUp, public ::testing::WithParamInterface<DWORD> {};

TEST_P(SharedIsrAcknowledge, DriverAcknowledgesOnlyWhenTheHandlerDoesNot) {
  const DWORD intrDoneInIsr = GetParam();
  Start(intrDoneInIsr);
  QueueEntry(0xC4, '1');
  RaiseInterrupt();
  ASSERT_TRUE(LogEndsWith("rx:1"));
  // A second wake-up, signalled directly, ends after the first one's
  // acknowledgement (or its absence).
  QueueEntry(0xC4, '2');
  kernel::SetEvent(uart->intrEvent);
  ASSERT_TRUE(LogEndsWith("rx:2"));
  if (intrDoneInIsr == 0) {
    EXPECT_TRUE(Eventually([&] { return !InService(); }));
  } else {
    EXPECT_TRUE(InService());
  }
  EXPECT_EQ(Deliveries(), 1u);
}

INSTANTIATE_TEST_SUITE_P(IntrDoneInIsr, SharedIsrAcknowledge, ::testing::Values(DWORD{0}, DWORD{1}));

}  // namespace
}  // namespace sharedisr_test
