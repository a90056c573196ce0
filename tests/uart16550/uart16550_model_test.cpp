// The 16550 device on the register-accurate model, with the machine's real
// interrupt path (model -> interrupt controller -> interrupt thread) and a
// recording stand-in for the serial core's side of each dispatch.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/core/hw_function_table.h"
#include "driver/device/scoped_lock.h"
#include "machine/ram_device.h"
#include "machine/uart16550/uart16550_model.h"
#include "platform/host/host_kernel.h"
#include "tests/support/stand_in_core.h"
#include "tests/uart16550/test_uart.h"
#include "tests/support/platform_wait.h"
#include "tests/uart16550/uart_rig.h"

namespace {

using machine::BusAccess;
using machine::uart16550::TimeMode;
using machine::uart16550::Uart16550Model;
using test_support::EventuallyOnPlatform;
using UartPtr = std::unique_ptr<TestUart, TestUartDeleter>;

std::size_t CountWrites(const std::vector<BusAccess>& trace, std::uint64_t address) {
  std::size_t n = 0;
  for (const BusAccess& a : trace) n += (a.write && a.address == address) ? 1 : 0;
  return n;
}

std::size_t CountReads(const std::vector<BusAccess>& trace, std::uint64_t address) {
  std::size_t n = 0;
  for (const BusAccess& a : trace) n += (!a.write && a.address == address) ? 1 : 0;
  return n;
}

class UartModelTest : public UartRig {
 protected:
  void SetUp() override {
    UartRig::SetUp();
    WriteDeviceKeys();
    port.drainLimit = 64;  // each dispatch drains in steps of 64 bytes
  }
  void TearDown() override {
    uart.reset();
    if (model) machine->Io().Detach(kComBase);
    model.reset();
    UartRig::TearDown();
  }

  void AttachModel(TimeMode mode) {
    model = std::make_unique<Uart16550Model>(
        Uart16550Model::Options{1, mode, &machine->Interrupts().Line(kUartIrq)});
    ASSERT_TRUE(machine->Io().Attach(kComBase, 8, model.get()));
  }

  // The paced model with the device open at `baud` and kFifoLoad in its
  // transmitter FIFO.
  void OpenWithAFullFifo(DWORD baud) {
    AttachModel(TimeMode::kPaced);
    MakeDevice(true);
    ASSERT_TRUE(uart->ProgramBaudRate(baud, FALSE));
    DWORD count = static_cast<DWORD>(kFifoLoad.size());
    uart->FillTransmitter(kFifoLoad.data(), &count);
    ASSERT_EQ(count, 16u);
  }
  const std::vector<BYTE> kFifoLoad = std::vector<BYTE>(16, 'x');

  // Set up (and opened, when asked) without the interrupt thread running, so
  // a test drives the operations alone.
  void MakeDevice(bool open) {
    uart.reset(kernel::NewObject<TestUart>(kActivePath, &port, nullptr));
    port.device = uart.get();
    ASSERT_TRUE(uart->Setup());
    if (open) {
      ASSERT_TRUE(uart->OpenDevice());
    }
  }

  void StartDevice(bool open) {
    MakeDevice(false);
    ASSERT_TRUE(uart->Start());
    if (open) {
      ASSERT_TRUE(uart->OpenDevice());
    }
  }

  // A started, open device whose DCB has CTS and / or DSR output flow control.
  void StartWithOutputFlow(bool cts, bool dsr) {
    AttachModel(TimeMode::kUnpaced);
    StartDevice(true);
    ScopedLock hold(&uart->deviceLock);
    uart->dcb.fOutxCtsFlow = cts ? 1 : 0;
    uart->dcb.fOutxDsrFlow = dsr ? 1 : 0;
  }

  std::vector<BYTE> AwaitTransmitted(std::size_t n, int boundMs = 3000) {
    std::vector<BYTE> out;
    EventuallyOnPlatform(
        [&] {
          const std::vector<BYTE> more = model->TakeTransmitted();
          out.insert(out.end(), more.begin(), more.end());
          return out.size() >= n;
        },
        static_cast<DWORD>(boundMs));
    return out;
  }

  std::unique_ptr<Uart16550Model> model;
  PortContext port;
  UartPtr uart;
};

TEST(UartIirBitsTest, EachIdentificationGivesItsBits) {
  const DWORD expected[16] = {IrqModem, 0, IrqTx, 0, IrqRx, 0, IrqLine, 0, 0, 0, 0, 0, IrqRx, 0, IrqRx, 0};
  for (unsigned id = 0; id < 16; ++id) {
    EXPECT_EQ(InterruptBitsFromIir(static_cast<BYTE>(0xC0 | id)), expected[id]) << id;
  }
}

// IIR answers from a script (then "nothing pending"); the interrupt line is
// held high until the script is used up.
class ScriptedIir : public machine::BusDevice {
 public:
  ScriptedIir(machine::IrqLine& line, std::vector<BYTE> script) : line(line), script(script.begin(), script.end()) {}
  std::uint8_t Read(std::uint64_t offset) override {
    if (offset != 2) return offset == 5 ? 0x60 : 0;  // LSR: transmitter idle, no data
    std::lock_guard<std::mutex> hold(mutex);
    if (script.empty()) return 0xC1;
    const BYTE iir = script.front();
    script.pop_front();
    if (script.empty()) line.SetLevel(false);
    return iir;
  }
  void Write(std::uint64_t, std::uint8_t) override {}

  machine::IrqLine& line;
  std::mutex mutex;
  std::deque<BYTE> script;  // guarded by mutex
};

struct ScriptCase {
  const char* name;
  std::vector<BYTE> iir;
  std::vector<DWORD> taken;  // what each dispatch took first
};
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

class UartIirScriptTest : public UartModelTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(UartIirScriptTest, EveryIdentificationIsPostedAlsoWhenItMeansNothing) {
  const ScriptCase& c = GetParam();
  machine::IrqLine& line = machine->Interrupts().Line(kUartIrq);
  ScriptedIir chip(line, {});
  ASSERT_TRUE(machine->Io().Attach(kComBase, 8, &chip));
  StartDevice(false);
  {
    std::lock_guard<std::mutex> hold(chip.mutex);
    chip.script.assign(c.iir.begin(), c.iir.end());
  }
  line.SetLevel(true);
  ASSERT_TRUE(port.Await([&] { return port.dispatches >= static_cast<int>(c.iir.size()); }));
  uart.reset();
  machine->Io().Detach(kComBase);
  std::vector<DWORD> firstTaken;
  {
    std::lock_guard<std::mutex> hold(port.mutex);
    firstTaken = port.takenBits;
  }
  // A modem or line identification is followed by the handler's own work;
  // only the bits each dispatch took first are compared.
  firstTaken.resize(std::min(firstTaken.size(), c.taken.size()));
  EXPECT_EQ(firstTaken, c.taken);
}

INSTANTIATE_TEST_SUITE_P(Script, UartIirScriptTest,
                         ::testing::Values(ScriptCase{"Undefined8", {0xC8}, {0}},
                                           ScriptCase{"UndefinedA", {0xCA}, {0}},
                                           ScriptCase{"CharacterTimeout", {0xCC}, {IrqRx}},
                                           ScriptCase{"TwoSourcesOneWakeUp", {0xC8, 0xCC}, {0, IrqRx}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UartModelTest, FillTransmitterTakesWhatTheFifoHasRoomFor) {
  AttachModel(TimeMode::kPaced);
  MakeDevice(true);
  ASSERT_TRUE(uart->ProgramBaudRate(50, FALSE));  // 200 ms a character: THR stays full
  const std::vector<BYTE> bytes(20, 'x');

  StartTrace();
  DWORD count = 20;
  uart->FillTransmitter(bytes.data(), &count);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(CountWrites(StopTrace(), kComBase), 16u);
  EXPECT_NE(model->Peek().ier & 0x02, 0);

  // THR is still full: nothing is taken and the THR-empty interrupt stays on.
  StartTrace();
  count = 4;
  uart->FillTransmitter(bytes.data(), &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(CountWrites(StopTrace(), kComBase), 0u);
  EXPECT_NE(model->Peek().ier & 0x02, 0);
}

TEST_F(UartModelTest, FillTransmitterWithoutTheFifoWritesOneByte) {
  AttachModel(TimeMode::kPaced);
  MakeDevice(false);  // not opened: the transmit FIFO was never enabled
  ASSERT_FALSE(uart->txFifoEnabled);
  const std::vector<BYTE> bytes(20, 'x');
  StartTrace();
  DWORD count = 20;
  uart->FillTransmitter(bytes.data(), &count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(CountWrites(StopTrace(), kComBase), 1u);
}

// The transmit entry never waits for the line: with RTS toggle, nothing left
// turns the THR-empty interrupt off at once, and lowering RTS while the last
// characters are still leaving is left to the interrupt thread.
TEST_F(UartModelTest, NothingLeftWithRtsToggleReturnsAtOnceAndRtsFallsAfterTheLastCharacter) {
  AttachModel(TimeMode::kPaced);
  StartDevice(true);
  ASSERT_TRUE(uart->ProgramBaudRate(2400, FALSE));
  {
    ScopedLock hold(&uart->deviceLock);
    uart->dcb.fRtsControl = RTS_CONTROL_TOGGLE;
  }
  uart->DriveRts(TRUE);
  const std::vector<BYTE> bytes(3, 'x');
  DWORD count = 3;
  uart->FillTransmitter(bytes.data(), &count);
  ASSERT_EQ(count, 3u);

  StartTrace();
  count = 0;
  uart->FillTransmitter(nullptr, &count);
  const std::vector<BusAccess> fill = StopTrace();
  EXPECT_EQ(CountReads(fill, kComBase + 5), 0u) << "no wait for the transmitter";

  StartTrace();
  uart->DriveRts(FALSE);
  EXPECT_NE(model->Peek().mcr & 0x02, 0) << "RTS stays up while characters leave";
  EventuallyOnPlatform([&] { return (model->Peek().mcr & 0x02) == 0; }, 3000, 5);
  const std::vector<BusAccess> trace = StopTrace();
  ASSERT_EQ(model->Peek().mcr & 0x02, 0);
  // The write that lowered RTS followed a look at LSR that found it empty.
  std::size_t drop = trace.size();
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].write && trace[i].address == kComBase + 4 && (trace[i].value & 0x02) == 0) drop = i;
  }
  ASSERT_LT(drop, trace.size());
  bool sawEmpty = false;
  for (std::size_t i = drop; i-- > 0;) {
    if (!trace[i].write && trace[i].address == kComBase + 5) {
      sawEmpty = (trace[i].value & 0x40) != 0;
      break;
    }
  }
  EXPECT_TRUE(sawEmpty);
  EXPECT_EQ(AwaitTransmitted(3), bytes);
}

TEST_F(UartModelTest, NothingLeftWithoutRtsToggleStopsAtOnce) {
  AttachModel(TimeMode::kPaced);
  MakeDevice(true);
  const std::vector<BYTE> bytes(3, 'x');
  DWORD count = 3;
  uart->FillTransmitter(bytes.data(), &count);
  uart->dcb.fRtsControl = RTS_CONTROL_ENABLE;
  StartTrace();
  count = 0;
  uart->FillTransmitter(nullptr, &count);
  const std::vector<BusAccess> trace = StopTrace();
  EXPECT_EQ(CountReads(trace, kComBase + 5), 0u);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back().value & 0x02, 0);
}

// The core's XON goes out from a transmit service: an offer of nothing with
// a buffer raises THR empty once more, even with the interrupt on and its
// last report taken; an offer without one turns the interrupt off.
TEST_F(UartModelTest, AnOfferOfNothingWithABufferRaisesThrEmptyOnceMore) {
  AttachModel(TimeMode::kUnpaced);
  MakeDevice(true);
  ASSERT_TRUE(uart->SetTxEmptyInterrupt(TRUE));
  ASSERT_EQ(uart->regs->LoadIir() & 0x0F, 0x02);  // reading it takes the report
  ASSERT_NE(uart->regs->LoadIir() & 0x01, 0) << "no interrupt pending";
  BYTE unused = 0;
  DWORD count = 0;
  uart->FillTransmitter(&unused, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(uart->regs->LoadIir() & 0x0F, 0x02);
  uart->FillTransmitter(nullptr, &count);
  EXPECT_EQ(model->Peek().ier & 0x02, 0);
  EXPECT_TRUE(model->TakeTransmitted().empty());
}

struct FlowCase {
  const char* name;
  bool cts;  // else DSR
};
void PrintTo(const FlowCase& c, std::ostream* out) { *out << c.name; }

class UartOutputFlowTest : public UartModelTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(UartOutputFlowTest, LowLineHoldsTheTransferAndItsRiseRestartsIt) {
  const FlowCase& c = GetParam();
  const BYTE line = c.cts ? 0x10 : 0x20;
  StartWithOutputFlow(c.cts, !c.cts);

  std::vector<BYTE> bytes;
  for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<BYTE>('A' + i % 26));
  port.Transmit(bytes);
  {
    std::lock_guard<PlatformLock> hold(port.txLock);
    EXPECT_EQ(port.txDone, 0u);
  }
  EXPECT_EQ(uart->txFlowBlocked.load(), 1u);
  EXPECT_EQ(model->Peek().ier & 0x02, 0);
  EXPECT_TRUE(model->TakeTransmitted().empty());

  model->SetModemInputs(line);
  EXPECT_EQ(AwaitTransmitted(bytes.size()), bytes);
  EXPECT_TRUE(port.Await([&] { return (port.events & (c.cts ? EV_CTS : EV_DSR)) != 0; }));
}

INSTANTIATE_TEST_SUITE_P(Lines, UartOutputFlowTest, ::testing::Values(FlowCase{"Cts", true}, FlowCase{"Dsr", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An application's read of the modem lines (the modem-status request, or the
// CtsIsLow / DsrIsLow of the comm-status request) that comes between the
// line's rise and the service of its interrupt takes the change bits, and
// with them the modem interrupt: that read must restart the held transfer.
struct EarlyReadCase {
  const char* name;
  bool cts;  // else DSR
  bool lineQuery;  // CtsIsLow / DsrIsLow, else ReadModemLines
};
void PrintTo(const EarlyReadCase& c, std::ostream* out) { *out << c.name; }

class UartEarlyModemReadTest : public UartModelTest, public ::testing::WithParamInterface<EarlyReadCase> {};

TEST_P(UartEarlyModemReadTest, ReadThatTakesTheRiseRestartsTheHeldTransfer) {
  const EarlyReadCase& c = GetParam();
  StartWithOutputFlow(c.cts, !c.cts);
  std::vector<BYTE> bytes;
  for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<BYTE>('a' + i % 26));
  port.Transmit(bytes);
  ASSERT_EQ(uart->txFlowBlocked.load(), 1u);

  // The interrupt is masked, so nothing serves the rise before the read.
  kernel::MaskInterrupt(kUartSysIntr, TRUE);
  model->SetModemInputs(c.cts ? 0x10 : 0x20);
  if (c.lineQuery) {
    EXPECT_FALSE(c.cts ? uart->CtsIsLow() : uart->DsrIsLow());
  } else {
    EXPECT_EQ(uart->ReadModemLines(), c.cts ? MS_CTS_ON : MS_DSR_ON);
  }
  EXPECT_EQ(model->Peek().msr & 0x03, 0) << "the read took the change bits";
  kernel::MaskInterrupt(kUartSysIntr, FALSE);

  EXPECT_EQ(AwaitTransmitted(bytes.size()), bytes);
  EXPECT_NE(port.Events() & (c.cts ? EV_CTS : EV_DSR), 0u);
  EXPECT_EQ(uart->txFlowBlocked.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Readers, UartEarlyModemReadTest,
                         ::testing::Values(EarlyReadCase{"CtsModemStatus", true, false},
                                           EarlyReadCase{"CtsIsLow", true, true},
                                           EarlyReadCase{"DsrModemStatus", false, false},
                                           EarlyReadCase{"DsrIsLow", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UartModelTest, ReadThatFindsTheLineStillLowKeepsTheHold) {
  StartWithOutputFlow(true, true);
  const std::vector<BYTE> bytes(20, 'h');
  port.Transmit(bytes);
  ASSERT_EQ(uart->txFlowBlocked.load(), 1u);
  model->SetModemInputs(0x10);  // CTS back, DSR still low: still held
  EXPECT_EQ(uart->ReadModemLines(), MS_CTS_ON);
  EXPECT_EQ(uart->txFlowBlocked.load(), 1u);
  EXPECT_TRUE(model->TakeTransmitted().empty());
  model->SetModemInputs(0x30);
  EXPECT_EQ(AwaitTransmitted(bytes.size()), bytes);
}

TEST_F(UartModelTest, BreakReportsErrorAndEventAndDeliversItsCharacter) {
  AttachModel(TimeMode::kUnpaced);
  StartDevice(true);
  model->InjectBreak();
  ASSERT_TRUE(port.Await([&] { return !port.received.empty() && (port.events & EV_BREAK) != 0; }));
  EXPECT_EQ(port.Received(), std::vector<BYTE>{0x00});
  EXPECT_NE(port.Events() & EV_ERR, 0u);
  EXPECT_EQ(uart->GetAndClearLineErrors() & CE_BREAK, CE_BREAK);
}

TEST_F(UartModelTest, ParityErrorReachesTheFilter) {
  AttachModel(TimeMode::kUnpaced);
  StartDevice(true);
  {
    ScopedLock hold(&uart->deviceLock);
    uart->dcb.fErrorChar = 1;
    uart->dcb.ErrorChar = '?';
  }
  model->InjectReceived({'A'}, 0x04);
  model->InjectReceived({'B'});
  ASSERT_TRUE(port.Await([&] { return port.received.size() >= 2; }));
  EXPECT_EQ(port.Received(), (std::vector<BYTE>{'?', 'B'}));
  EXPECT_EQ(uart->GetAndClearLineErrors() & CE_RXPARITY, CE_RXPARITY);
}

TEST_F(UartModelTest, ReceivedBytesArriveInOrder) {
  AttachModel(TimeMode::kUnpaced);
  StartDevice(true);
  std::vector<BYTE> bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<BYTE>(i));
  for (std::size_t at = 0; at < bytes.size(); at += 10) {
    model->InjectReceived(std::vector<BYTE>(bytes.begin() + at, bytes.begin() + at + 10));
    ASSERT_TRUE(port.Await([&] { return port.received.size() >= at + 10; }));
  }
  EXPECT_EQ(port.Received(), bytes);
  EXPECT_EQ(uart->GetAndClearLineErrors(), 0u);
}

// Purging one direction leaves the other's FIFO alone.
TEST_F(UartModelTest, PurgingOneFifoKeepsTheOther) {
  AttachModel(TimeMode::kPaced);
  MakeDevice(true);
  ASSERT_TRUE(uart->ProgramBaudRate(50, FALSE));
  model->InjectReceived({'a', 'b', 'c'});
  uart->FlushTransmitter();
  EXPECT_EQ(model->Peek().rxLevel, 3u);

  const std::vector<BYTE> bytes(10, 'x');
  DWORD count = 10;
  uart->FillTransmitter(bytes.data(), &count);
  ASSERT_EQ(count, 10u);
  uart->FlushReceiver();
  EXPECT_EQ(model->Peek().rxLevel, 0u);
  EXPECT_GE(model->Peek().txLevel, 8u);  // 200 ms a character: hardly any has left meanwhile
}

TEST_F(UartModelTest, StartArmsTheChipAndDestructionLowersEverything) {
  AttachModel(TimeMode::kUnpaced);
  StartDevice(false);
  EXPECT_EQ(model->Peek().ier, 0x0D);
  EXPECT_EQ(model->Peek().mcr, 0x08);
  uart.reset();
  EXPECT_EQ(model->Peek().mcr, 0x00);
  EXPECT_EQ(model->Peek().ier & 0x08, 0);
  ExpectAllReleased();
}

// A byte sent from inside a dispatch while THR is full waits for THR rather
// than holding the dispatching thread, and still goes out before anything
// sent after it.
TEST_F(UartModelTest, SendByteNowInsideADispatchDefersToTheTransmitter) {
  ASSERT_NO_FATAL_FAILURE(OpenWithAFullFifo(300));  // 33 ms a character: THR stays busy

  port.duringDispatch = [this] { uart->SendByteNow(0x13); };
  StartTrace();
  uart->PostInterrupts(0);
  const std::vector<BusAccess> trace = StopTrace();
  port.duringDispatch = nullptr;
  EXPECT_EQ(CountWrites(trace, kComBase), 0u);
  EXPECT_NE(model->Peek().ier & 0x02, 0);

  // Once THR is empty, a byte sent from another thread follows the deferred one.
  ASSERT_TRUE(EventuallyOnPlatform([&] { return (model->Peek().lsr & 0x20) != 0; }, 3000, 5));
  StartTrace();
  uart->SendByteNow(0x11);
  const std::vector<BusAccess> sent = StopTrace();
  std::vector<BYTE> thr;
  for (const BusAccess& a : sent) {
    if (a.write && a.address == kComBase) thr.push_back(a.value);
  }
  EXPECT_EQ(thr, (std::vector<BYTE>{0x13, 0x11}));
}

// The one deferred place is taken: a second byte inside the dispatch is not
// waited for (that would hold the receiver for as long as THR stays full); it
// is refused at once and the first keeps its place.
TEST_F(UartModelTest, SendByteNowInsideADispatchRefusesASecondDeferredByteAtOnce) {
  ASSERT_NO_FATAL_FAILURE(OpenWithAFullFifo(300));
  const std::vector<BYTE> bytes = kFifoLoad;

  BOOL first = FALSE;
  BOOL second = TRUE;
  port.duringDispatch = [&] {
    first = uart->SendByteNow(0x13);
    second = uart->SendByteNow(0x11);
  };
  StartTrace();
  uart->PostInterrupts(0);
  const std::vector<BusAccess> trace = StopTrace();
  port.duringDispatch = nullptr;
  EXPECT_EQ(CountWrites(trace, kComBase), 0u) << "nothing waited for THR";
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EventuallyOnPlatform([&] { return (model->Peek().lsr & 0x40) != 0; }, 3000, 5);
  ASSERT_EQ(model->TakeTransmitted(), bytes);
  DWORD count = 0;
  uart->FillTransmitter(nullptr, &count);
  EXPECT_EQ(AwaitTransmitted(1), std::vector<BYTE>{0x13});
}

// An application thread's byte is not starved by a write that keeps the
// FIFO full: it goes ahead of the next filling (written by that filling, or
// by the sender's own look at THR just before it), and the sender returns.
TEST_F(UartModelTest, SendByteNowOnAnotherThreadGoesAheadOfTheNextFilling) {
  AttachModel(TimeMode::kPaced);
  MakeDevice(true);
  ASSERT_TRUE(uart->ProgramBaudRate(1200, FALSE));
  const std::vector<BYTE> first(16, 'x');
  const auto turnedTxEmptyOn = [this] {
    for (const BusAccess& a : machine->Accesses().TraceSoFar()) {
      if (a.write && a.address == kComBase + 1) return true;
    }
    return false;
  };
  // The sender has found THR full once it has turned the THR-empty interrupt
  // on. A host that keeps it off the CPU until THR has emptied sees its byte
  // go straight in and nothing deferred: the case is set up again.
  std::thread sender;
  std::atomic<bool> returned{false};
  bool deferred = false;
  for (int attempt = 0; attempt < 5 && !deferred; ++attempt) {
    ASSERT_TRUE(EventuallyOnPlatform([&] { return (model->Peek().lsr & 0x20) != 0; }, 3000, 2));
    DWORD count = 16;
    uart->FillTransmitter(first.data(), &count);
    ASSERT_EQ(count, 16u);
    StartTrace();
    returned = false;
    sender = std::thread([this, &returned] {
      uart->SendByteNow(0x11);
      returned = true;
    });
    EventuallyOnPlatform([&] { return turnedTxEmptyOn() || returned.load(); }, 3000);
    deferred = turnedTxEmptyOn();
    if (!deferred) {
      sender.join();
      StopTrace();
    }
  }
  ASSERT_TRUE(deferred);
  // Seen empty once is enough: the interrupt thread may already have put the
  // deferred byte into it again.
  ASSERT_TRUE(EventuallyOnPlatform([&] { return (model->Peek().lsr & 0x20) != 0; }, 3000, 2));

  const std::vector<BYTE> second(16, 'y');
  DWORD count = 16;
  uart->FillTransmitter(second.data(), &count);
  if (count == 0) {
    // The deferred byte went into THR before this filling, which then found
    // it full: fill again once it is empty, as the core's next step would.
    ASSERT_TRUE(EventuallyOnPlatform([&] { return (model->Peek().lsr & 0x20) != 0; }, 3000, 2));
    count = 16;
    uart->FillTransmitter(second.data(), &count);
  }
  sender.join();
  std::vector<BYTE> thr;
  for (const BusAccess& a : StopTrace()) {
    if (a.write && a.address == kComBase) thr.push_back(a.value);
  }
  ASSERT_TRUE(count == 15u || count == 16u) << count;
  std::vector<BYTE> expected{0x11};
  expected.insert(expected.end(), count, 'y');
  EXPECT_EQ(thr, expected);
}

TEST_F(UartModelTest, DeferredByteGoesOutAtTheNextTransmitterService) {
  AttachModel(TimeMode::kPaced);
  MakeDevice(true);
  ASSERT_TRUE(uart->ProgramBaudRate(300, FALSE));  // 33 ms a character: THR stays busy
  const std::vector<BYTE> bytes(16, 'x');
  DWORD count = 16;
  uart->FillTransmitter(bytes.data(), &count);
  port.duringDispatch = [this] { uart->SendByteNow(0x13); };
  uart->PostInterrupts(0);
  port.duringDispatch = nullptr;
  EventuallyOnPlatform([&] { return (model->Peek().lsr & 0x40) != 0; }, 3000, 5);
  ASSERT_EQ(model->TakeTransmitted(), bytes);

  // Nothing left to send: the deferred byte still goes, and the THR-empty
  // interrupt stays on only until it has.
  count = 0;
  uart->FillTransmitter(nullptr, &count);
  EXPECT_EQ(AwaitTransmitted(1), std::vector<BYTE>{0x13});
  count = 0;
  uart->FillTransmitter(nullptr, &count);
  EXPECT_EQ(model->Peek().ier & 0x02, 0);
}

// A dispatch that never returns: destruction gives the thread its 1000 ms,
// then ends it, and still releases everything.
TEST_F(UartModelTest, DestructionEndsAnInterruptThreadStuckInADispatch) {
  AttachModel(TimeMode::kUnpaced);
  StartDevice(true);
  HANDLE never = kernel::CreateEvent(TRUE, FALSE);
  std::atomic<bool> stuck{false};
  port.duringDispatch = [&] {
    stuck.store(true);
    kernel::WaitForObject(never, INFINITE);
  };
  model->InjectReceived({'a'});
  EventuallyOnPlatform([&] { return stuck.load(); }, 3000, 5);
  ASSERT_TRUE(stuck.load());
  uart.reset();
  port.duringDispatch = nullptr;
  kernel::CloseHandle(never);
  ExpectAllReleased();
}

// Registers from plain memory, for the operations a real chip cannot be
// made to show exactly.
class UartRamTest : public UartModelTest {
 protected:
  void SetUp() override {
    UartModelTest::SetUp();
    ASSERT_TRUE(machine->Io().Attach(kComBase, 8, &ram));
    MakeDevice(false);
  }
  void TearDown() override {
    uart.reset();
    machine->Io().Detach(kComBase);
    UartModelTest::TearDown();
  }
  machine::RamDevice ram{8};
};

struct ModemCase {
  BYTE msr;
  DWORD status;
  std::vector<DWORD> raised;
};

TEST_F(UartRamTest, ModemLinesRaiseTheEventsOfTheChangesRead) {
  const ModemCase cases[] = {
      {0xB1, 0xB0, {EV_CTS}},
      {0xF0, 0xF0, {}},
      {0x0F, 0x00, {EV_CTS | EV_DSR | EV_RING | EV_RLSD}},
      {0x00, 0x00, {}},
  };
  for (const ModemCase& c : cases) {
    SCOPED_TRACE(c.msr);
    {
      std::lock_guard<std::mutex> hold(port.mutex);
      port.eventLog.clear();
    }
    machine->Io().Write(kComBase + 6, c.msr);
    EXPECT_EQ(uart->ReadModemLines(), c.status);
    std::lock_guard<std::mutex> hold(port.mutex);
    EXPECT_EQ(port.eventLog, c.raised);
  }
}

TEST_F(UartRamTest, CarrierOnAClosedPortIsAnnounced) {
  const unsigned long before = host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED);
  machine->Io().Write(kComBase + 6, 0x08);  // carrier changed, now off
  uart->ReadModemLines();
  EXPECT_EQ(host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED), before);
  machine->Io().Write(kComBase + 6, 0x88);  // carrier changed, now on
  uart->ReadModemLines();
  EXPECT_EQ(host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED), before + 1);
}

TEST_F(UartRamTest, DrainReceiverWithoutRoomOrPlaceReadsNothing) {
  machine->Io().Write(kComBase + 5, 0x61);  // data ready
  BYTE buffer[4] = {};
  DWORD count = 0;
  StartTrace();
  EXPECT_EQ(uart->DrainReceiver(buffer, &count), 0u);
  EXPECT_EQ(count, 0u);
  count = 4;
  EXPECT_EQ(uart->DrainReceiver(nullptr, &count), 0u);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(uart->DrainReceiver(buffer, nullptr), 0u);
  EXPECT_TRUE(StopTrace().empty());
}

TEST_F(UartRamTest, DrainReceiverEndsOnAChipThatNeverRunsDry) {
  // Data ready forever, and every byte dropped: DSR is low (MSR 0) while
  // DSR sensitivity is on.
  machine->Io().Write(kComBase + 5, 0x61);
  uart->dcb.fDsrSensitivity = 1;
  BYTE buffer[4] = {};
  DWORD count = 4;
  EXPECT_EQ(uart->DrainReceiver(buffer, &count), 0u);
  EXPECT_EQ(count, 0u);
}

TEST_F(UartRamTest, AwaitTransmitterEmptyWithNoTimeReadsNothing) {
  StartTrace();
  EXPECT_FALSE(uart->AwaitTransmitterEmpty(0));
  EXPECT_TRUE(StopTrace().empty());
  machine->Io().Write(kComBase + 5, 0x60);
  EXPECT_TRUE(uart->AwaitTransmitterEmpty(100));
}

TEST_F(UartRamTest, SendByteNowWritesAtOnceWhenThrIsEmpty) {
  machine->Io().Write(kComBase + 5, 0x60);
  StartTrace();
  uart->SendByteNow(0x13);
  const std::vector<BusAccess> trace = StopTrace();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0], machine::IoRead(kComBase + 5, 0x60));
  EXPECT_EQ(trace[1], machine::IoWrite(kComBase, 0x13));
}

}  // namespace
