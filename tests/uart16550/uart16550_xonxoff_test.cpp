// Receive flow control by XON/XOFF on the paced 16550 model, through the real
// serial core and binding: a full-duplex transfer with a reader slower than
// the line, so that the core sends XOFF from its dispatch while the device's
// own transmitter is busy. No byte may be lost in either direction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/core/serial_driver.h"
#include "machine/uart16550/cable.h"
#include "machine/uart16550/uart16550_model.h"
#include "platform/comm_records.h"
#include "platform/host/registry.h"
#include "platform/kernel.h"
#include "tests/support/bytes.h"
#include "tests/support/line_peer.h"
#include "tests/support/wait.h"
#include "tests/uart16550/uart_rig.h"

namespace {

using machine::uart16550::NullModemCable;
using machine::uart16550::TimeMode;
using machine::uart16550::Uart16550Model;

using test_support::kXoff;
using test_support::kXon;
using test_support::LinePeer;

// The paced model runs the line in real time, so a character is lost
// whenever one of the machine's threads (the line timer, the interrupt
// controller, the device's interrupt thread) is late by more than the FIFO's
// margin: 12 characters with the trigger at 4, 25 ms at 4800 baud, enough
// for a host running the whole suite at once; under the thread sanitizer the
// line runs slower still. A stall of the interrupt thread in the XOFF path
// lasts up to 1000 ms, far beyond either margin.
#if defined(__SANITIZE_THREAD__)
constexpr DWORD kBaudRate = 2400;
constexpr std::size_t kBytesEachWay = 300;
#else
constexpr DWORD kBaudRate = 4800;
constexpr std::size_t kBytesEachWay = 600;
#endif
// Reader: a chunk per pause, at about two thirds of the line rate.
constexpr DWORD kReadChunk = 32;
constexpr auto kReadPause = std::chrono::milliseconds(kReadChunk * 3 * 10 * 1000 / (2 * kBaudRate));

// Printable bytes only, never XON or XOFF.
std::vector<BYTE> Pattern(std::size_t n, unsigned seed) { return test_support::PrintablePattern(n, seed); }

class UartXonXoffTest : public UartRig {
 protected:
  void SetUp() override {
    UartRig::SetUp();
    WriteDeviceKeys();
    SetDeviceValue("DeviceArrayIndex", 1);  // the plain 16550 device
    SetDeviceValue("WaterMarker", 4);       // 12 characters of margin before an overrun
    local = std::make_unique<Uart16550Model>(
        Uart16550Model::Options{1, TimeMode::kPaced, &machine->Interrupts().Line(kUartIrq)});
    remote = std::make_unique<Uart16550Model>(Uart16550Model::Options{1, TimeMode::kPaced, nullptr});
    cable = std::make_unique<NullModemCable>(*local, *remote);
    ASSERT_TRUE(machine->Io().Attach(kComBase, 8, local.get()));
  }
  void TearDown() override {
    if (local) machine->Io().Detach(kComBase);
    cable.reset();
    remote.reset();
    local.reset();
    UartRig::TearDown();
  }

  std::unique_ptr<Uart16550Model> local;
  std::unique_ptr<Uart16550Model> remote;
  std::unique_ptr<NullModemCable> cable;
};

TEST_F(UartXonXoffTest, SlowReaderLosesNothingInAFullDuplexTransfer) {
  PortContext* port = COM_Init(kActivePath);
  ASSERT_NE(port, nullptr);
  OpenContext* open = COM_Open(port, GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(open, nullptr);

  DCB dcb{};
  DWORD returned = 0;
  ASSERT_TRUE(COM_IOControl(open, IOCTL_SERIAL_GET_DCB, nullptr, 0, reinterpret_cast<BYTE*>(&dcb), sizeof dcb,
                            &returned));
  dcb.BaudRate = kBaudRate;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fInX = 1;
  dcb.fOutX = 0;
  dcb.fTXContinueOnXoff = 1;  // the transmitter keeps going after our XOFF
  dcb.XonChar = static_cast<char>(kXon);
  dcb.XoffChar = static_cast<char>(kXoff);
  // A 2048-byte ring: XOFF once it holds 48 bytes, XON once it has drained
  // to 16.
  dcb.XoffLim = 2000;
  dcb.XonLim = 16;
  ASSERT_TRUE(COM_IOControl(open, IOCTL_SERIAL_SET_DCB, reinterpret_cast<BYTE*>(&dcb), sizeof dcb, nullptr, 0,
                            &returned));
  COMMTIMEOUTS timeouts{};
  timeouts.ReadTotalTimeoutConstant = 20;
  timeouts.WriteTotalTimeoutConstant = 30000;  // a bound only
  ASSERT_TRUE(COM_IOControl(open, IOCTL_SERIAL_SET_TIMEOUTS, reinterpret_cast<BYTE*>(&timeouts), sizeof timeouts,
                            nullptr, 0, &returned));

  LinePeer peer(*remote, kBaudRate);
  const std::vector<BYTE> inbound = Pattern(kBytesEachWay, 1);
  const std::vector<BYTE> outbound = Pattern(kBytesEachWay, 5);

  std::atomic<DWORD> written{0};
  std::thread writer([&] { written.store(COM_Write(open, outbound.data(), static_cast<DWORD>(outbound.size()))); });
  peer.Run(inbound, true);

  // The ring fills and the core sends XOFF while the writer keeps the
  // transmitter busy.
  std::vector<BYTE> received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received.size() < inbound.size() && std::chrono::steady_clock::now() < deadline) {
    BYTE buffer[kReadChunk];
    const DWORD n = COM_Read(open, buffer, sizeof buffer);
    if (n != kComRefused) received.insert(received.end(), buffer, buffer + n);
    std::this_thread::sleep_for(kReadPause);
  }
  writer.join();
  test_support::Eventually([&] { return peer.Received().size() >= outbound.size(); });
  peer.Stop();

  SERIAL_DEV_STATUS status{};
  COM_IOControl(open, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, reinterpret_cast<BYTE*>(&status), sizeof status,
                &returned);
  EXPECT_TRUE(COM_Close(open));
  EXPECT_TRUE(COM_Deinit(port));

  EXPECT_GT(peer.xoffs.load(), 0) << "the ring never filled: the test did not exercise XOFF";
  EXPECT_EQ(received.size(), inbound.size());
  EXPECT_TRUE(received == inbound) << "received bytes differ from those sent";
  EXPECT_EQ(local->Counters().overruns, 0u);
  EXPECT_EQ(status.Errors & (CE_OVERRUN | CE_RXOVER), 0u);
  EXPECT_EQ(written.load(), outbound.size());
  EXPECT_TRUE(peer.Received() == outbound) << "the peer got " << peer.Received().size() << " bytes";
}

}  // namespace
