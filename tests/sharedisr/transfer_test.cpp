// The variant through the real serial core and binding, with the real
// handler at interrupt time, on the 16550 model joined by a null-modem cable
// to a polled far end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver/core/port_records.h"
#include "driver/core/serial_driver.h"
#include "driver/sharedisr/shared_isr_uart16550.h"
#include "machine/uart16550/cable.h"
#include "machine/uart16550/uart16550_model.h"
#include "platform/comm_records.h"
#include "platform/host/resources.h"
#include "platform/kernel.h"
#include "tests/sharedisr/platform_setup.h"
#include "tests/support/bytes.h"
#include "tests/support/line_peer.h"
#include "tests/support/wait.h"

namespace sharedisr_test {
namespace {

using machine::uart16550::NullModemCable;
using machine::uart16550::TimeMode;
using machine::uart16550::Uart16550Model;
using test_support::Eventually;
using test_support::LinePeer;

// Printable bytes only, never XON or XOFF.
std::vector<BYTE> Pattern(std::size_t length, unsigned seed) { return test_support::PrintablePattern(length, seed); }

// Under the thread sanitizer the interrupt path is several times slower than
// a character at 115200 baud, so the paced line runs slower there; the paths
// tested are the same.
// The receive FIFO holds 16 characters: a host whose threads are held up for
// a millisecond (the thread sanitizer, a loaded machine) overruns it at
// 115200 baud, and flow control does not prevent that. The rates here leave
// the host several milliseconds; what the XOFF test shows does not depend on
// the rate, since the far end sends as many bytes as wait ahead of our XOFF.
// Unpaced lines wait for the receiver and run at any rate.
// The XOFF test needs the far end to have plenty left to send when the ring
// fills: a reader at 1 / kXoffReaderShare of the line rate, and more bytes
// than reach the ring before it is full.
#if defined(__SANITIZE_THREAD__)
constexpr DWORD kLineBaud = 9600;
constexpr std::size_t kPacedBytes = 1500;
constexpr DWORD kXoffBaud = 19200;
constexpr std::size_t kXoffBytes = 4000;
constexpr unsigned kXoffReaderShare = 3;
#else
constexpr DWORD kLineBaud = 19200;
constexpr std::size_t kPacedBytes = 1000;
constexpr DWORD kXoffBaud = 19200;
constexpr std::size_t kXoffBytes = 5000;
constexpr unsigned kXoffReaderShare = 2;
#endif
// Without flow control an unpaced far end sends as fast as the receiver
// takes characters. More than the handler's receive queue holds (1336
// entries), less than the ring: a driver thread that falls behind the
// handler leaves the rest waiting in the chip, and a reader that falls
// behind finds it all in the ring.
constexpr std::size_t kUnpacedBytes = 2000;

class SharedIsrTransfer : public ::testing::Test {
 protected:
  void Prepare(TimeMode mode, DWORD intrDoneInIsr) {
    pc = &FreshPlatform();
    WriteDeviceKeys(*pc, "isr16550.dll", "ISRHandler");
    SetDeviceValue("DeviceArrayIndex", 0);
    SetDeviceValue("IntrDoneInISR", intrDoneInIsr);
    // Interrupts at 4 characters: 12 left to arrive before the FIFO overruns.
    SetDeviceValue("WaterMarker", 4);
    liveBefore = LiveResources();
    local = std::make_unique<Uart16550Model>(Uart16550Model::Options{1, mode, &pc->Interrupts().Line(kIrq)});
    remote = std::make_unique<Uart16550Model>(Uart16550Model::Options{1, mode, nullptr});
    cable = std::make_unique<NullModemCable>(*local, *remote);
    ASSERT_TRUE(pc->Io().Attach(kComBase, 8, local.get()));
  }
  void TearDown() override {
    if (open != nullptr) COM_Close(open);
    if (port != nullptr) COM_Deinit(port);
    if (local) pc->Io().Detach(kComBase);
    cable.reset();
    remote.reset();
    local.reset();
  }

  // COM_Init and an open with read and write rights, on the variant: its
  // handler and its block are live.
  void OpenPort() {
    port = COM_Init(kActivePath);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(host::LiveResources(host::ResourceKind::Handler),
              liveBefore[static_cast<int>(host::ResourceKind::Handler)] + 1)
        << "the factory fell back to the plain 16550";
    ASSERT_EQ(host::LiveResources(host::ResourceKind::UncachedMemory),
              liveBefore[static_cast<int>(host::ResourceKind::UncachedMemory)] + 1);
    open = COM_Open(port, GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(open, nullptr);
  }
  ::testing::AssertionResult Configure(DWORD baud, bool inX, bool ctsFlow) {
    DCB dcb{};
    DWORD returned = 0;
    if (!COM_IOControl(open, IOCTL_SERIAL_GET_DCB, nullptr, 0, reinterpret_cast<BYTE*>(&dcb), sizeof dcb,
                       &returned)) {
      return ::testing::AssertionFailure() << "get DCB";
    }
    dcb.BaudRate = baud;
    dcb.fInX = inX ? 1 : 0;
    dcb.fOutX = 0;
    dcb.fOutxCtsFlow = ctsFlow ? 1 : 0;
    if (!COM_IOControl(open, IOCTL_SERIAL_SET_DCB, reinterpret_cast<BYTE*>(&dcb), sizeof dcb, nullptr, 0,
                       &returned)) {
      return ::testing::AssertionFailure() << "set DCB";
    }
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = 20;
    timeouts.WriteTotalTimeoutConstant = 30000;  // a bound only
    if (!COM_IOControl(open, IOCTL_SERIAL_SET_TIMEOUTS, reinterpret_cast<BYTE*>(&timeouts), sizeof timeouts,
                       nullptr, 0, &returned)) {
      return ::testing::AssertionFailure() << "set timeouts";
    }
    return ::testing::AssertionSuccess();
  }
  // A host that kept the line's handlers from running for longer than a
  // hold may last lets the line run on (line_clock.h).
  std::string HoldsGivenUp() const {
    return "holds of the line that gave up: " + std::to_string(local->LineTime().StatsSoFar().expired);
  }
  DWORD LineErrors() {
    SERIAL_DEV_STATUS status{};
    DWORD returned = 0;
    COM_IOControl(open, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, reinterpret_cast<BYTE*>(&status), sizeof status,
                  &returned);
    return status.Errors;
  }
  // Reads until `length` bytes came, pausing after each read; bounded.
  std::vector<BYTE> ReadAll(std::size_t length, std::chrono::microseconds pause) {
    std::vector<BYTE> received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received.size() < length && std::chrono::steady_clock::now() < deadline) {
      BYTE buffer[64];
      const DWORD n = COM_Read(open, buffer, sizeof buffer);
      if (n != kComRefused) received.insert(received.end(), buffer, buffer + n);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return received;
  }
  void CloseAndExpectAllReleased() {
    EXPECT_TRUE(COM_Close(open));
    open = nullptr;
    EXPECT_TRUE(COM_Deinit(port));
    port = nullptr;
    ExpectAllReleased(liveBefore);
  }

  machine::Machine* pc = nullptr;
  std::vector<long> liveBefore;
  std::unique_ptr<Uart16550Model> local;
  std::unique_ptr<Uart16550Model> remote;
  std::unique_ptr<NullModemCable> cable;
  PortContext* port = nullptr;
  OpenContext* open = nullptr;
};

class SharedIsrNullModem : public SharedIsrTransfer,
                           public ::testing::WithParamInterface<std::tuple<TimeMode, DWORD>> {};

TEST_P(SharedIsrNullModem, FullDuplexTransferLosesAndReordersNothing) {
  Prepare(std::get<0>(GetParam()), std::get<1>(GetParam()));
  OpenPort();
  ASSERT_TRUE(Configure(kLineBaud, false, false));
  LinePeer peer(*remote, kLineBaud);
  const std::size_t bytes = std::get<0>(GetParam()) == TimeMode::kPaced ? kPacedBytes : kUnpacedBytes;
  const std::vector<BYTE> inbound = Pattern(bytes, 1);
  const std::vector<BYTE> outbound = Pattern(bytes, 2);

  std::atomic<DWORD> written{0};
  std::thread writer([&] { written.store(COM_Write(open, outbound.data(), static_cast<DWORD>(outbound.size()))); });
  peer.Run(inbound, false);
  const std::vector<BYTE> received = ReadAll(inbound.size(), std::chrono::microseconds(0));
  writer.join();
  Eventually([&] { return peer.Received().size() >= outbound.size(); });
  peer.Stop();

  EXPECT_EQ(written.load(), outbound.size());
  EXPECT_TRUE(received == inbound) << "received " << received.size() << " of " << inbound.size();
  EXPECT_TRUE(peer.Received() == outbound) << "the peer got " << peer.Received().size() << " of " << outbound.size();
  EXPECT_EQ(LineErrors() & (CE_OVERRUN | CE_RXOVER), 0u);
  EXPECT_EQ(local->Counters().overruns, 0u) << HoldsGivenUp();
  EXPECT_EQ(remote->Counters().overruns, 0u) << "the far end fell behind; " << HoldsGivenUp();
  EXPECT_EQ(peer.lineErrors.load(), 0);
  CloseAndExpectAllReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SharedIsrNullModem,
    ::testing::Combine(::testing::Values(TimeMode::kUnpaced, TimeMode::kPaced), ::testing::Values(DWORD{0}, DWORD{1})),
    [](const ::testing::TestParamInfo<std::tuple<TimeMode, DWORD>>& info) {
      return std::string(std::get<0>(info.param) == TimeMode::kPaced ? "Paced" : "Unpaced") +
             (std::get<1>(info.param) != 0 ? "AckedByHandler" : "AckedByDriver");
    });

// A reader slower than the line fills the ring; the XOFF the core then sends
// from its dispatch queues behind our own outgoing data, and the far end
// keeps sending until it arrives. With the default XoffLim (256 of a
// 2048-byte ring) that must still lose nothing. The handler acknowledges the
// interrupt itself here, so the receive FIFO is emptied at interrupt time
// whenever the driver's thread is held up: only the ring can overflow.
TEST_F(SharedIsrTransfer, XoffInAFullDuplexTransferLosesNothing) {
  Prepare(TimeMode::kPaced, 1);
  OpenPort();
  ASSERT_TRUE(Configure(kXoffBaud, true, false));
  LinePeer peer(*remote, kXoffBaud);
  const std::vector<BYTE> inbound = Pattern(kXoffBytes, 3);
  // Our own data keeps the transmit queue busy for the whole transfer.
  const std::vector<BYTE> outbound = Pattern(2 * kXoffBytes, 4);

  std::atomic<DWORD> written{0};
  std::thread writer([&] { written.store(COM_Write(open, outbound.data(), static_cast<DWORD>(outbound.size()))); });
  peer.Run(inbound, true);
  // The reader starts once the ring has stopped the far end: a line that
  // stands still for late interrupt work would otherwise let a reader paced
  // on the host's clock keep the ring below XoffLim, and XOFF go untried.
  EXPECT_TRUE(Eventually([&] { return peer.xoffs.load() > 0; })) << "the ring never stopped the far end";
  // 64 bytes per kXoffReaderShare 64-byte times.
  const std::vector<BYTE> received =
      ReadAll(inbound.size(), std::chrono::microseconds(64 * kXoffReaderShare * 10 * 1000000 / kXoffBaud));
  writer.join();
  Eventually([&] { return peer.Received().size() >= outbound.size(); });
  peer.Stop();

  EXPECT_GT(peer.xoffs.load(), 0) << "the ring never filled: XOFF was not exercised";
  EXPECT_TRUE(received == inbound) << "received " << received.size() << " of " << inbound.size();
  EXPECT_EQ(LineErrors() & (CE_OVERRUN | CE_RXOVER), 0u);
  EXPECT_EQ(local->Counters().overruns, 0u) << HoldsGivenUp();
  EXPECT_EQ(remote->Counters().overruns, 0u) << "the far end fell behind; " << HoldsGivenUp();
  EXPECT_EQ(written.load(), outbound.size());
  EXPECT_TRUE(peer.Received() == outbound) << "the peer got " << peer.Received().size() << " of " << outbound.size();
  CloseAndExpectAllReleased();
}

// The driver's thread held up while an unpaced far end sends more than the
// handler's receive queue holds: the handler stops taking characters once
// the queue is full, they wait in the chip (the unpaced line waits for the
// receiver), and all of them arrive once the thread drains again.
TEST_F(SharedIsrTransfer, FullReceiveQueueLosesNothingWhileTheDriverIsHeldUp) {
  Prepare(TimeMode::kUnpaced, 1);
  OpenPort();
  ASSERT_TRUE(Configure(kLineBaud, false, false));
  auto* device = static_cast<SharedIsrUart16550*>(port->hwContext);
  const std::vector<BYTE> inbound = Pattern(2000, 6);
  LinePeer peer(*remote, kLineBaud);
  kernel::EnterLock(&device->deviceLock);  // the driver's thread cannot drain the queue
  peer.Run(inbound, false);
  Eventually([&] { return LoadQueueIndex(&device->SharedBlock()->receiveHeld) != 0 || peer.SentAll(); });
  EXPECT_NE(LoadQueueIndex(&device->SharedBlock()->receiveHeld), 0u) << "the handler did not hold the receiver";
  EXPECT_FALSE(peer.SentAll()) << "the far end was not held";
  kernel::LeaveLock(&device->deviceLock);
  const std::vector<BYTE> received = ReadAll(inbound.size(), std::chrono::microseconds(0));
  peer.Stop();
  EXPECT_TRUE(received == inbound) << "received " << received.size() << " of " << inbound.size();
  EXPECT_EQ(LineErrors() & (CE_OVERRUN | CE_RXOVER), 0u);
  EXPECT_EQ(local->Counters().overruns, 0u);
  CloseAndExpectAllReleased();
}

// An immediate character on an idle port, with the THR-empty interrupt off.
TEST_F(SharedIsrTransfer, ImmediateCharacterOnAnIdlePortReachesTheLine) {
  Prepare(TimeMode::kUnpaced, 0);
  OpenPort();
  ASSERT_TRUE(Configure(kLineBaud, false, false));
  LinePeer peer(*remote, kLineBaud);
  peer.Run({}, false);
  BYTE character = 'K';
  DWORD returned = 0;
  ASSERT_TRUE(COM_IOControl(open, IOCTL_SERIAL_IMMEDIATE_CHAR, &character, 1, nullptr, 0, &returned));
  EXPECT_TRUE(local->WaitTransmitted(1, std::chrono::seconds(10)));
  Eventually([&] { return !peer.Received().empty(); });
  peer.Stop();
  EXPECT_EQ(peer.Received(), std::vector<BYTE>{'K'});
  CloseAndExpectAllReleased();
}

// A write held by CTS output flow control goes on when CTS comes back.
TEST_F(SharedIsrTransfer, WriteHeldByCtsRestartsWhenCtsRises) {
  Prepare(TimeMode::kUnpaced, 0);
  OpenPort();
  LinePeer peer(*remote, kLineBaud);
  peer.DriveOutputs(false);  // our CTS low
  ASSERT_TRUE(Configure(kLineBaud, false, true));
  peer.Run({}, false);
  const std::vector<BYTE> outbound = Pattern(100, 5);
  std::atomic<DWORD> written{kComRefused};
  std::thread writer([&] { written.store(COM_Write(open, outbound.data(), static_cast<DWORD>(outbound.size()))); });
  // Held: the write has handed bytes over, and they wait for CTS.
  EXPECT_TRUE(Eventually([&] {
    SERIAL_DEV_STATUS status{};
    DWORD returned = 0;
    COM_IOControl(open, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, reinterpret_cast<BYTE*>(&status), sizeof status,
                  &returned);
    return status.ComStat.fCtsHold != 0 && status.ComStat.cbOutQue != 0;
  }));
  EXPECT_EQ(local->Counters().transmitted, 0u) << "sent while CTS was low";
  peer.DriveOutputs(true);
  Eventually([&] { return peer.Received().size() >= outbound.size(); });
  writer.join();
  peer.Stop();
  EXPECT_EQ(written.load(), outbound.size());
  EXPECT_TRUE(peer.Received() == outbound);
  CloseAndExpectAllReleased();
}

}  // namespace
}  // namespace sharedisr_test
