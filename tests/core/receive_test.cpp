// The receive path's producer side: how a dispatch fills the ring, wraps and
// overflows it, removes XON/XOFF and throttles the peer.
#include <unistd.h>

#include "tests/core/core_fixture.h"

namespace coretest {
namespace {

using fake::HwOp;

// Opens the port with a wait mask of EV_RXCHAR and EV_CTS and reads the raised events back from
// open_->eventsSeen. Interrupts are fired by hand through hw(), so a test decides how many
// dispatches run and what each one finds.
class ReceiveTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_NE(CreatePort(), nullptr);
    open_ = Open();
    SetWaitMask(open_, EV_RXCHAR | EV_CTS);
  }

  // Lists the argument of each Receive call, which is the room that step offered the hardware. The
  // sizes show what limited a step: the end of the storage, the byte before rxRead, or the 16-byte
  // drop of a full ring.
  std::vector<DWORD> ReceiveOffers() {
    std::vector<DWORD> offers;
    for (const fake::HwCall& call : hw().CallsOf(HwOp::Receive)) offers.push_back(call.arg);
    return offers;
  }

  // Reads and clears in one exchange, so the next call reports just what was raised since this
  // one.
  DWORD TakeEvents() { return open_->eventsSeen.exchange(0); }

  // Dispatches until the hardware holds nothing more (the ring may wrap).
  void ReceiveAll(const std::vector<BYTE>& bytes) {
    hw().PushReceived(bytes);
    // A step stops at the end of the storage, so data that crosses it needs a second dispatch. The
    // bound of four keeps a ring that takes nothing from looping forever; the assertion below then
    // fails.
    for (int step = 0; step < 4 && hw().ReceivedBacklog() != 0; ++step) hw().Interrupt(IrqRx);
    ASSERT_EQ(hw().ReceivedBacklog(), 0u);
  }

  OpenContext* open_ = nullptr;
};

TEST_F(ReceiveTest, FullRingHoldsOneByteLessThanItsSizeAndDropsSixteenPerStep) {
  const std::vector<BYTE> data(2047, 'a');
  Receive(data);
  Receive(Pattern(40, 'A'));
  EXPECT_EQ(RxRingCount(port_), 2047u);
  EXPECT_EQ(port_->rxRing.WriteIndex(), 2047u);
  EXPECT_EQ(ReceiveOffers(), (std::vector<DWORD>{2047, 16}));
  EXPECT_EQ(hw().ReceivedBacklog(), 24u);
  EXPECT_EQ(Status(open_).Errors, CE_RXOVER);
  EXPECT_EQ(Status(open_).Errors, 0u) << "the status request takes the error";
  EXPECT_EQ(ReadNow(open_, 4096), data) << "dropped bytes never reach the ring";
}

// A receive interrupt with the ring full but nothing left in the hardware (a
// late report, or the last bytes fetched by the step before) lost nothing.
TEST_F(ReceiveTest, FullRingReportsAnOverflowOnlyWhenAByteWasDropped) {
  Receive(std::vector<BYTE>(2047, 'a'));
  ASSERT_EQ(hw().ReceivedBacklog(), 0u);
  hw().Interrupt(IrqRx);
  EXPECT_EQ(Status(open_).Errors, 0u);
  // The ring is still full, but now the hardware does hold a byte. Dropping it is what sets the
  // error.
  Receive({'b'});
  EXPECT_EQ(Status(open_).Errors, CE_RXOVER);
}

TEST_F(ReceiveTest, RoomFollowsTheReadIndexAndWrapsAtTheEnd) {
  Receive(std::vector<BYTE>(2000, 'a'));
  ASSERT_EQ(ReadNow(open_, 100).size(), 100u);  // read index 100, write index 2000
  hw().ClearCalls();
  hw().PushReceived(Pattern(200));
  hw().Interrupt(IrqRx);  // up to the end of the storage
  EXPECT_EQ(port_->rxRing.WriteIndex(), 0u);
  hw().Interrupt(IrqRx);  // up to the byte before the read index
  EXPECT_EQ(port_->rxRing.WriteIndex(), 99u);
  hw().Interrupt(IrqRx);  // full
  EXPECT_EQ(ReceiveOffers(), (std::vector<DWORD>{48, 99, 16}));
  EXPECT_EQ(RxRingCount(port_), 2047u);

  std::vector<BYTE> expected(1900, 'a');
  const std::vector<BYTE> pattern = Pattern(200);
  expected.insert(expected.end(), pattern.begin(), pattern.begin() + 147);
  EXPECT_EQ(ReadNow(open_, 4096), expected) << "a wrapped read copies the tail, then the head";
}

TEST_F(ReceiveTest, RxCharIsRaisedOncePerDispatchThatStoredBytes) {
  hw().PushReceived(Pattern(10));
  hw().Interrupt(IrqRx | IrqModem);
  EXPECT_EQ(TakeEvents(), EV_RXCHAR);
  // A zero timeout polls the event, which proves that the dispatch itself signalled waiting
  // readers.
  EXPECT_EQ(kernel::WaitForObject(port_->readEvent, 0), WAIT_OBJECT_0);
  hw().Interrupt(IrqRx);  // nothing to take
  EXPECT_EQ(TakeEvents(), 0u);
  // 10 + 2037 bytes fill the ring exactly, so the delivery after this one can store nothing.
  Receive(std::vector<BYTE>(2037, 'a'));
  TakeEvents();
  Receive(Pattern(5));  // only dropped
  EXPECT_EQ(TakeEvents(), 0u);
}

// Each interrupt bit leads to one call of its own on the hardware. The fake raises EV_CTS from its
// modem handler, and the open sees it because SetUp put that event in the wait mask.
TEST_F(ReceiveTest, DispatchHandsModemAndLineWorkToTheHardware) {
  hw().SetModemEventRaises(EV_CTS);
  hw().Interrupt(IrqModem | IrqLine);
  EXPECT_EQ(hw().Count(HwOp::ModemEvent), 1u);
  EXPECT_EQ(hw().Count(HwOp::LineEvent), 1u);
  EXPECT_EQ(TakeEvents(), EV_CTS);
}

struct FlowCharCase {
  const char* name;
  bool software;
  // The flow characters are char, as in the DCB, while received data is BYTE. Where char is
  // signed, 0x91 is -111 and would not equal the byte 145 without a conversion, which the
  // HighValues case covers.
  char xon;
  char xoff;
  std::vector<BYTE> received;
  std::vector<BYTE> kept;
};

class FlowCharacterTest : public ReceiveTest, public ::testing::WithParamInterface<FlowCharCase> {};

// Each software case ends with an XON after its last XOFF, so the hold must be gone once the
// single delivery is processed. Removal must also work in place, with the kept bytes closing up in
// order.
TEST_P(FlowCharacterTest, FlowCharactersAreRemovedOnlyWithSoftwareFlowControl) {
  const FlowCharCase& c = GetParam();
  DCB dcb = GetDcb(open_);
  dcb.fOutX = c.software;
  dcb.XonChar = c.xon;
  dcb.XoffChar = c.xoff;
  ASSERT_TRUE(SetDcb(open_, dcb));
  hw().ClearCalls();
  Receive(c.received);
  EXPECT_EQ(ReadNow(open_, 64), c.kept);
  EXPECT_FALSE(FlowFlagSet(port_, kTxHeldByXoff));
  if (c.software) {
    EXPECT_EQ(hw().Count(HwOp::Transmit), 1u) << "a received XON runs the transmit step in the same pass";
  }
}

// Adjacent puts flow characters side by side, where a removal loop could skip one after closing a
// gap. HighValues moves them to 0x91 and 0x93, so 0x11 and 0x13 become plain data and are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlowCharacterTest,
    ::testing::Values(
        FlowCharCase{"Default", true, 0x11, 0x13, {0x41, 0x13, 0x42, 0x11, 0x43}, {0x41, 0x42, 0x43}},
        FlowCharCase{"Adjacent", true, 0x11, 0x13, {0x13, 0x13, 0x11, 0x11, 0x44}, {0x44}},
        FlowCharCase{"HighValues", true, static_cast<char>(0x91), static_cast<char>(0x93),
                     {0x93, 0x41, 0x91, 0x13, 0x11}, {0x41, 0x13, 0x11}},
        FlowCharCase{"Off", false, 0x11, 0x13, {0x41, 0x13, 0x42, 0x11}, {0x41, 0x13, 0x42, 0x11}}),
    [](const ::testing::TestParamInfo<FlowCharCase>& info) { return std::string(info.param.name); });

TEST_F(ReceiveTest, ReceivedXoffHoldsTransmissionUntilXon) {
  DCB dcb = GetDcb(open_);
  dcb.fOutX = 1;
  ASSERT_TRUE(SetDcb(open_, dcb));
  Receive({0x13});
  EXPECT_TRUE(FlowFlagSet(port_, kTxHeldByXoff));
  EXPECT_EQ(RxRingCount(port_), 0u);
  EXPECT_EQ(TakeEvents(), 0u) << "a dispatch that kept no byte raises nothing";
  Receive({0x11});
  EXPECT_FALSE(FlowFlagSet(port_, kTxHeldByXoff));
}

enum class Line { Dtr, Rts, Xon };

// For the Xon case off and on are the same SendNow operation, and the byte in its argument tells a
// stop from a release. The flag is the flow bit that is set while the peer is stopped by this
// means.
struct ThrottleCase {
  const char* name;
  Line line;
  HwOp off;
  HwOp on;
  DWORD flag;
};

class ThrottleTest : public ReceiveTest, public ::testing::WithParamInterface<ThrottleCase> {
 protected:
  // XoffLim 100, XonLim 50 on a 2048-byte ring, and the mode under test.
  void Configure(bool continueOnXoff = false) {
    DCB dcb = GetDcb(open_);
    dcb.XoffLim = 100;
    dcb.XonLim = 50;
    dcb.fTXContinueOnXoff = continueOnXoff;
    if (GetParam().line == Line::Dtr) dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    if (GetParam().line == Line::Rts) dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    if (GetParam().line == Line::Xon) dcb.fInX = 1;
    ASSERT_TRUE(SetDcb(open_, dcb));
    // Forgets the calls made while the DCB was applied, so the counts below start at zero.
    hw().ClearCalls();
  }

  size_t OffCount() {
    if (GetParam().line != Line::Xon) return hw().Count(GetParam().off);
    size_t n = 0;
    for (const fake::HwCall& call : hw().CallsOf(HwOp::SendNow)) n += call.arg == 0x13;
    return n;
  }

  size_t OnCount() {
    if (GetParam().line != Line::Xon) return hw().Count(GetParam().on);
    Settle();
    size_t n = 0;
    for (const fake::HwCall& call : hw().CallsOf(HwOp::SendNow)) n += call.arg == 0x11;
    return n;
  }
};

// Free space is 2048 minus the stored count: 1947 bytes leave 101, and one more reaches the limit
// of 100. The gap between XoffLim and XonLim keeps the peer from being stopped and released around
// a single threshold.
TEST_P(ThrottleTest, PeerIsStoppedOnceNearFullAndReleasedOnceDrained) {
  Configure();
  Receive(std::vector<BYTE>(1947, 'a'));  // free 101
  EXPECT_EQ(OffCount(), 0u);
  Receive({'b'});  // free 100 = XoffLim
  EXPECT_EQ(OffCount(), 1u);
  EXPECT_TRUE(FlowFlagSet(port_, GetParam().flag));
  Receive({'c'});
  Receive({'d'});
  EXPECT_EQ(OffCount(), 1u) << "the peer is stopped once";

  EXPECT_EQ(ReadNow(open_, 1899).size(), 1899u);  // 51 left
  EXPECT_EQ(OnCount(), 0u);
  EXPECT_EQ(ReadNow(open_, 1).size(), 1u);  // 50 = XonLim
  EXPECT_EQ(OnCount(), 1u);
  EXPECT_FALSE(FlowFlagSet(port_, GetParam().flag));
  EXPECT_EQ(ReadNow(open_, 10).size(), 10u);
  EXPECT_EQ(OnCount(), 1u) << "the peer is released once";

  // 40 bytes are left, so 1958 more make 1998 and leave 50 free. The second stop shows that the
  // release rearmed the throttle. Only 98 slots remain before the end of the storage, hence
  // ReceiveAll.
  ReceiveAll(std::vector<BYTE>(1958, 'e'));  // near full again
  EXPECT_EQ(OffCount(), 2u);
}

// 2000 bytes leave 48 free and stop the peer. The purge empties the ring without a read, so it has
// to do the release that a draining read would otherwise do.
TEST_P(ThrottleTest, PurgeOfTheRingReleasesThePeer) {
  Configure();
  Receive(std::vector<BYTE>(2000, 'a'));
  ASSERT_EQ(OffCount(), 1u);
  Purge(open_, PURGE_RXCLEAR);
  EXPECT_EQ(OnCount(), 1u);
  EXPECT_EQ(Status(open_).ComStat.cbInQue, 0u);
}

// The reader drains the ring while the dispatcher is between marking the peer
// stopped and stopping it: the release must reach the hardware after the stop,
// or the peer is left stopped with an empty ring.
TEST_P(ThrottleTest, ReleaseRacingTheStopReachesTheHardwareAfterIt) {
  Configure();
  Receive(std::vector<BYTE>(1900, 'a'));
  const HwOp off = GetParam().off;
  const DWORD offArg = GetParam().line == Line::Xon ? 0x13 : 0;
  std::unique_ptr<Background> reader;
  hw().OnNextCall(off, offArg, [&] {
    reader = std::make_unique<Background>([&] { ReadNow(open_, 4096); });
    EXPECT_TRUE(reader->DoneOrBlocked());
  });
  Receive(std::vector<BYTE>(100, 'b'));
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(reader->Finish());
  Settle();
  const DWORD onArg = GetParam().line == Line::Xon ? 0x11 : 0;
  std::vector<std::string> order;
  for (const fake::HwCall& call : hw().Calls()) {
    if (call.op == off && call.arg == offArg) order.push_back("stop");
    if (call.op == GetParam().on && call.arg == onArg) order.push_back("release");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"stop", "release"}));
  EXPECT_FALSE(FlowFlagSet(port_, GetParam().flag));
}

// The reader empties the ring after the dispatcher found it near full but
// before the dispatcher took flowLock to stop the peer: the reader's release
// found nothing to release, so a stop now would leave the peer stopped over
// an empty ring, with no read left to release it.
TEST_P(ThrottleTest, AStopThatARaceLeftOverAnEmptyRingIsNotMade) {
  Configure();
  Receive(std::vector<BYTE>(1900, 'a'));  // free 148
  std::atomic<long> dispatcher{0};
  // The first run offers the 48 bytes up to the flow point and takes them all.
  hw().OnNextCall(HwOp::Receive, 48, [&] { dispatcher.store(static_cast<long>(gettid())); });
  SetTimeouts(open_, kReturnAtOnce);
  kernel::EnterLock(&port_->flowLock);
  hw().PushReceived(std::vector<BYTE>(48, 'b'));
  hw().InterruptAsync(IrqRx);
  ASSERT_TRUE(Eventually([&] { return dispatcher.load() != 0; }));
  ASSERT_TRUE(EventuallyAsleep(dispatcher.load())) << "the dispatcher did not wait for flowLock";
  std::vector<BYTE> buffer(4096);
  EXPECT_EQ(COM_Read(open_, buffer.data(), static_cast<DWORD>(buffer.size())), 1948u);
  kernel::LeaveLock(&port_->flowLock);
  hw().RunOnInterruptThread([](PortContext*, void*) {}, nullptr);  // the dispatch has ended
  EXPECT_EQ(Status(open_).ComStat.cbInQue, 0u);
  EXPECT_EQ(OffCount(), OnCount());
  EXPECT_FALSE(FlowFlagSet(port_, GetParam().flag)) << "the peer was left stopped over an empty ring";
}

// The reader found the ring drained and went to release the peer, but the
// dispatcher filled the ring and stopped the peer before the reader took
// flowLock: a release now would restart the peer over a nearly full ring,
// which a fast line then overflows.
TEST_P(ThrottleTest, AReleaseThatARaceLeftOverAFullRingIsNotMade) {
  Configure();
  Receive(std::vector<BYTE>(10, 'a'));
  SetTimeouts(open_, kReturnAtOnce);
  // On the interrupt thread, as the dispatcher, holding flowLock while the
  // reader comes to it.
  std::function<void()> dispatcher = [&] {
    kernel::EnterLock(&port_->flowLock);
    BYTE one = 0;
    Background reader([&] { COM_Read(open_, &one, 1); });  // 9 left <= XonLim
    EXPECT_TRUE(reader.DoneOrBlocked());
    hw().PushReceived(std::vector<BYTE>(1939, 'b'));  // 1948: free 100 = XoffLim
    hw().InterruptAsync(IrqRx);
    DispatchInterrupts(port_);
    kernel::LeaveLock(&port_->flowLock);
    EXPECT_TRUE(reader.Finish());
  };
  hw().RunOnInterruptThread([](PortContext*, void* body) { (*static_cast<std::function<void()>*>(body))(); },
                            &dispatcher);
  hw().RunOnInterruptThread([](PortContext*, void*) {}, nullptr);  // the posted dispatch has ended
  // The dispatch ran inside the flowLock held to order the race: the
  // hardware's complaints about that are this test's own.
  for (const std::string& breach : fake::TakeLockRuleBreaches()) {
    EXPECT_NE(breach.find("called with flowLock"), std::string::npos) << breach;
  }
  EXPECT_EQ(Status(open_).ComStat.cbInQue, 1948u);
  EXPECT_EQ(OffCount(), 1u);
  EXPECT_EQ(OnCount(), 0u) << "the peer was released over a nearly full ring";
  EXPECT_TRUE(FlowFlagSet(port_, GetParam().flag));
}

INSTANTIATE_TEST_SUITE_P(Lines, ThrottleTest,
                         ::testing::Values(ThrottleCase{"Dtr", Line::Dtr, HwOp::DtrOff, HwOp::DtrOn, kDtrDropped},
                                           ThrottleCase{"Rts", Line::Rts, HwOp::RtsOff, HwOp::RtsOn, kRtsDropped},
                                           ThrottleCase{"Xon", Line::Xon, HwOp::SendNow, HwOp::SendNow, kXoffSent}),
                         [](const ::testing::TestParamInfo<ThrottleCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ReceiveTest, SentXoffHoldsOurTransmissionUnlessContinueOnXoff) {
  for (bool continueOnXoff : {false, true}) {
    SCOPED_TRACE(continueOnXoff ? "fTXContinueOnXoff" : "hold on XOFF");
    DCB dcb = GetDcb(open_);
    dcb.fInX = 1;
    dcb.fTXContinueOnXoff = continueOnXoff;
    ASSERT_TRUE(SetDcb(open_, dcb));
    ReceiveAll(std::vector<BYTE>(1800, 'a'));
    EXPECT_TRUE(FlowFlagSet(port_, kXoffSent));
    EXPECT_EQ(FlowFlagSet(port_, kTxHeldByXoff), !continueOnXoff);
    ReadNow(open_, 2048);
    Settle();
    EXPECT_FALSE(FlowFlagSet(port_, kXoffSent));
    EXPECT_FALSE(FlowFlagSet(port_, kTxHeldByXoff));
  }
}

// A flow character the hardware could not place within its bound is not
// counted as sent: the next receive step sends XOFF again, and the next
// dispatch the XON, once the hardware has room for it.
TEST_F(ReceiveTest, AFlowCharacterTheHardwareRefusedIsSentAgain) {
  DCB dcb = GetDcb(open_);
  dcb.fInX = 1;
  ASSERT_TRUE(SetDcb(open_, dcb));
  hw().ClearCalls();
  hw().SetSendNowResult(FALSE);
  Receive(std::vector<BYTE>(1800, 'a'));
  EXPECT_FALSE(FlowFlagSet(port_, kXoffSent));
  EXPECT_FALSE(FlowFlagSet(port_, kTxHeldByXoff));
  hw().SetSendNowResult(TRUE);
  Receive({'b'});
  EXPECT_TRUE(FlowFlagSet(port_, kXoffSent));
  EXPECT_EQ(hw().Count(HwOp::SendNow), 2u);

  hw().SetSendNowResult(FALSE);
  ReadNow(open_, 2048);
  Receive({'c'});  // a dispatch: the XON is refused
  EXPECT_TRUE(FlowFlagSet(port_, kXoffSent)) << "the XON did not go out";
  EXPECT_TRUE(FlowFlagSet(port_, kXonWanted));
  hw().SetSendNowResult(TRUE);  // room: the transmit service the refusal left asked for
  Settle();
  EXPECT_FALSE(FlowFlagSet(port_, kXoffSent));
  EXPECT_FALSE(FlowFlagSet(port_, kXonWanted));
  const std::vector<fake::HwCall> sends = hw().CallsOf(HwOp::SendNow);
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[2].arg, 0x11u);
  EXPECT_EQ(sends[2].result, FALSE);
  EXPECT_EQ(sends[3].arg, 0x11u);
  EXPECT_EQ(sends[3].result, TRUE);
}

// A release only asks for the XON: the dispatch sends it and clears
// kXoffSent in one step. A peer that, let go, refills the ring at once is
// then stopped behind the XON by the next receive step, however late the
// releasing thread runs again.
struct ReleaseCase {
  const char* name;
  void (*release)(CoreTest* test, OpenContext* open);
};
void PrintTo(const ReleaseCase& c, std::ostream* out) { *out << c.name; }

class XonReleaseTest : public ReceiveTest, public ::testing::WithParamInterface<ReleaseCase> {
 public:
  static void Purge(CoreTest* test, OpenContext* open) { static_cast<XonReleaseTest*>(test)->Purge(open, PURGE_RXCLEAR); }
  static void Read(CoreTest* test, OpenContext* open) {
    EXPECT_EQ(static_cast<XonReleaseTest*>(test)->ReadNow(open, 948).size(), 948u);
  }
  using CoreTest::Purge;
};

TEST_P(XonReleaseTest, TheDispatchSendsTheXonAndStopsARefillingPeerBehindIt) {
  // An XoffLim past half the ring: a dispatch after a drained ring reaches
  // it in the one run before the ring's end.
  DCB dcb = GetDcb(open_);
  dcb.XoffLim = 1100;
  dcb.XonLim = 50;
  dcb.fInX = 1;
  ASSERT_TRUE(SetDcb(open_, dcb));
  hw().ClearCalls();
  Receive(std::vector<BYTE>(948, 'a'));  // free 1100 = XoffLim
  ASSERT_TRUE(FlowFlagSet(port_, kXoffSent));
  std::atomic<long> xonThread{0};
  bool countedBeforePlaced = true;
  hw().OnNextCall(HwOp::SendNow, 0x11, [&] {
    xonThread.store(static_cast<long>(gettid()));
    countedBeforePlaced = !FlowFlagSet(port_, kXoffSent);
    // The peer, let go, refills the ring at once.
    hw().PushReceived(std::vector<BYTE>(1100, 'b'));
    hw().InterruptAsync(IrqRx);
  });
  GetParam().release(this, open_);
  Settle();
  EXPECT_NE(xonThread.load(), 0) << "no XON";
  EXPECT_NE(xonThread.load(), static_cast<long>(gettid())) << "the releasing thread sent the XON";
  EXPECT_FALSE(countedBeforePlaced) << "kXoffSent was cleared before the XON was placed";
  EXPECT_TRUE(FlowFlagSet(port_, kXoffSent)) << "the refilled ring left the peer running";
  EXPECT_FALSE(FlowFlagSet(port_, kXonWanted));
  EXPECT_EQ(RxRingCount(port_), 1100u);
  std::vector<DWORD> sent;
  for (const fake::HwCall& call : hw().CallsOf(HwOp::SendNow)) sent.push_back(call.arg);
  EXPECT_EQ(sent, (std::vector<DWORD>{0x13, 0x11, 0x13})) << "XOFF and XON alternate";
}

INSTANTIATE_TEST_SUITE_P(Releasers, XonReleaseTest,
                         ::testing::Values(ReleaseCase{"Read", &XonReleaseTest::Read},
                                           ReleaseCase{"Purge", &XonReleaseTest::Purge}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two releases (a read and a receive purge) before the dispatch serves the
// transmitter send one XON.
TEST_F(ReceiveTest, OneXonGoesOutForTwoReleasesAtOnce) {
  DCB dcb = GetDcb(open_);
  dcb.XoffLim = 100;
  dcb.XonLim = 50;
  dcb.fInX = 1;
  ASSERT_TRUE(SetDcb(open_, dcb));
  hw().ClearCalls();
  Receive(std::vector<BYTE>(1948, 'a'));  // free 100 = XoffLim
  ASSERT_TRUE(FlowFlagSet(port_, kXoffSent));
  hw().SetSendNowResult(FALSE);  // no room yet: the service asked for waits
  EXPECT_EQ(ReadNow(open_, 1948).size(), 1948u);
  Purge(open_, PURGE_RXCLEAR);
  EXPECT_TRUE(FlowFlagSet(port_, kXonWanted));
  hw().SetSendNowResult(TRUE);
  Settle();
  Receive({'a'});  // a later dispatch finds nothing more to send
  EXPECT_FALSE(FlowFlagSet(port_, kXoffSent | kXonWanted));
  std::vector<DWORD> sent;
  for (const fake::HwCall& call : hw().CallsOf(HwOp::SendNow)) sent.push_back(call.arg);
  EXPECT_EQ(sent, (std::vector<DWORD>{0x13, 0x11}));
}

// A dispatch with nothing pending (a resume's report) sends a wanted XON
// whose transmit service may have gone with the chip's state.
TEST_F(ReceiveTest, ADispatchWithNothingPendingSendsAWantedXon) {
  DCB dcb = GetDcb(open_);
  dcb.fInX = 1;
  ASSERT_TRUE(SetDcb(open_, dcb));
  hw().ClearCalls();
  SetFlowFlags(port_, kXoffSent | kXonWanted);
  hw().Interrupt(0);
  EXPECT_FALSE(FlowFlagSet(port_, kXoffSent | kXonWanted));
  const std::vector<fake::HwCall> sends = hw().CallsOf(HwOp::SendNow);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].arg, 0x11u);
}

// A flow let go by other means before the dispatch came (the set-XON
// request) needs no XON.
TEST_F(ReceiveTest, AWantedXonIsDroppedOnceTheFlowIsOnAgain) {
  DCB dcb = GetDcb(open_);
  dcb.XoffLim = 100;
  dcb.XonLim = 50;
  dcb.fInX = 1;
  ASSERT_TRUE(SetDcb(open_, dcb));
  hw().ClearCalls();
  Receive(std::vector<BYTE>(1948, 'a'));
  ASSERT_TRUE(FlowFlagSet(port_, kXoffSent));
  hw().SetSendNowResult(FALSE);
  EXPECT_EQ(ReadNow(open_, 1948).size(), 1948u);
  ASSERT_TRUE(FlowFlagSet(port_, kXonWanted));
  ClearFlowFlags(port_, kXoffSent);
  hw().SetSendNowResult(TRUE);
  Settle();
  EXPECT_FALSE(FlowFlagSet(port_, kXonWanted));
  std::vector<DWORD> sent;
  for (const fake::HwCall& call : hw().CallsOf(HwOp::SendNow)) sent.push_back(call.arg);
  EXPECT_EQ(sent, (std::vector<DWORD>{0x13}));
}

// A full ring still has 2048 - 2047 = 1 byte free, so the free space cannot fall to a limit of 0.
// Both handshakes are enabled to show that neither one acts.
TEST_F(ReceiveTest, ZeroXoffLimitNeverThrottles) {
  DCB dcb = GetDcb(open_);
  dcb.XoffLim = 0;
  dcb.fInX = 1;
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  ASSERT_TRUE(SetDcb(open_, dcb));
  hw().ClearCalls();
  Receive(std::vector<BYTE>(2100, 'a'));
  EXPECT_EQ(RxRingCount(port_), 2047u);
  EXPECT_EQ(hw().Count(HwOp::SendNow) + hw().Count(HwOp::DtrOff), 0u);
}

}  // namespace
}  // namespace coretest
