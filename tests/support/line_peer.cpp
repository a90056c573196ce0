#include "tests/support/line_peer.h"

#include <chrono>

#include "machine/realtime.h"

namespace test_support {

LinePeer::LinePeer(machine::uart16550::Uart16550Model& uart, DWORD baudRate) : uart(uart) {
  const DWORD divisor = 115200 / baudRate;
  uart.Write(3, 0x83);
  uart.Write(0, static_cast<BYTE>(divisor & 0xFF));
  uart.Write(1, static_cast<BYTE>(divisor >> 8));
  uart.Write(3, 0x03);
  uart.Write(2, 0x07);  // FIFOs on and cleared
  uart.SetIrqLine(&irq);
  uart.Write(1, 0x01);  // received data
  DriveOutputs(true);
}

LinePeer::~LinePeer() {
  Stop();
  uart.SetIrqLine(nullptr);
}

// OUT2 stays on: it gates the interrupt output the line waits on.
void LinePeer::DriveOutputs(bool on) { uart.Write(4, on ? 0x0B : 0x08); }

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
    for (BYTE lsr = uart.Read(5); (lsr & 0x01) != 0; lsr = uart.Read(5)) {
      if ((lsr & 0x1E) != 0) lineErrors.fetch_add(1);
      const BYTE c = uart.Read(0);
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
    if (!held && next < toSend.size() && (uart.Read(5) & 0x20) != 0) {
      for (int i = 0; i < 16 && next < toSend.size(); ++i) uart.Write(0, toSend[next++]);
    }
    if (next == toSend.size()) sentAll.store(true);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace test_support
