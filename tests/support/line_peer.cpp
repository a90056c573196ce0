/*
 * Plays the remote side of a serial line by polling a UART model's registers. The constructor
 * programs the line, Run starts a thread that alternates between draining received bytes and
 * loading the transmit FIFO, and Stop ends it. Received bytes are shared under a mutex, progress
 * and counts through atomics.
 */
#include "tests/support/line_peer.h"

#include <chrono>

#include "machine/realtime.h"
#include "machine/uart16550/registers.h"

namespace test_support {

namespace {

namespace Reg = machine::uart16550::Reg;
namespace Lcr = machine::uart16550::Lcr;
namespace Fcr = machine::uart16550::Fcr;
namespace Ier = machine::uart16550::Ier;
namespace Mcr = machine::uart16550::Mcr;
namespace Lsr = machine::uart16550::Lsr;

constexpr BYTE k8N1 = 0x03;
constexpr std::size_t kFifoDepth = 16;

}  // namespace

LinePeer::LinePeer(machine::uart16550::Uart16550Model& uart, DWORD baudRate) : uart(uart) {
  // 9600 baud gives 12; 300 gives 384, split into 0x80 low and 0x01 high. baudRate must lie
  // between 1 and 115200: 0 divides by zero and more gives divisor 0.
  const DWORD divisor = 115200 / baudRate;
  uart.Write(Reg::kLcr, Lcr::kDlab | k8N1);
  uart.Write(Reg::kDll, static_cast<BYTE>(divisor & 0xFF));
  uart.Write(Reg::kDlm, static_cast<BYTE>(divisor >> 8));
  uart.Write(Reg::kLcr, k8N1);
  uart.Write(Reg::kIirFcr, Fcr::kEnable | Fcr::kRxReset | Fcr::kTxReset);
  uart.SetIrqLine(&irq);
  uart.Write(Reg::kIer, Ier::kRxData);
  DriveOutputs(true);
}

LinePeer::~LinePeer() {
  // The thread must be gone before the model loses its interrupt line.
  Stop();
  uart.SetIrqLine(nullptr);
}

// OUT2 stays on: it gates the interrupt output the line waits on.
void LinePeer::DriveOutputs(bool on) {
  uart.Write(Reg::kMcr, on ? Mcr::kOut2 | Mcr::kRts | Mcr::kDtr : Mcr::kOut2);
}

// Call once per peer: assigning over a joinable thread terminates the process, and Stop leaves its
// flag set.
void LinePeer::Run(const std::vector<BYTE>& data, bool honour) {
  toSend = data;
  honourXoff = honour;
  thread = std::thread([this] {
    // The far device is hardware: it keeps up with the line as the
    // machine's own interrupt work does, not as a busy host allows.
    machine::realtime::EnterInterruptWork();
    Loop();
  });
}

void LinePeer::Stop() {
  stop.store(true);
  if (thread.joinable()) thread.join();
}

std::vector<BYTE> LinePeer::Received() {
  std::lock_guard<std::mutex> hold(mutex);
  return received;
}

void LinePeer::Loop() {
  std::size_t next = 0;
  bool held = false;
  while (!stop.load()) {
    for (BYTE lsr = uart.Read(Reg::kLsr); (lsr & Lsr::kDataReady) != 0; lsr = uart.Read(Reg::kLsr)) {
      if ((lsr & Lsr::kLineErrors) != 0) lineErrors.fetch_add(1);
      const BYTE c = uart.Read(Reg::kRbrThr);
      if (honourXoff && c == kXoff) {
        held = true;
        xoffs.fetch_add(1);
      } else if (honourXoff && c == kXon) {
        held = false;
        xons.fetch_add(1);
      } else {
        std::lock_guard<std::mutex> hold(mutex);
        received.push_back(c);
      }
    }
    if (!held && next < toSend.size() && (uart.Read(Reg::kLsr) & Lsr::kThrEmpty) != 0) {
      // In FIFO mode an empty THR means the whole transmit FIFO is empty, so 16 bytes fit without
      // another status read; 40 bytes go as 16, 16 and 8.
      for (std::size_t i = 0; i < kFifoDepth && next < toSend.size(); ++i) uart.Write(Reg::kRbrThr, toSend[next++]);
    }
    // Set once the last byte is in the FIFO, which can be before it has left on the line.
    if (next == toSend.size()) sentAll.store(true);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace test_support
