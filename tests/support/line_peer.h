// The far end of a null-modem cable: a peer 16550 model driven by polling
// its registers on a thread of its own, with its received-data interrupt
// enabled only so that a paced line waits for that polling. It sends its data while it is not
// held by an XOFF it received (stopping within one FIFO load, as a UART
// driver does), keeps what it receives, and drives its RTS and DTR as told.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/uart16550/uart16550_model.h"
#include "platform/types.h"

namespace test_support {

constexpr BYTE kXon = 0x11;
constexpr BYTE kXoff = 0x13;

class LinePeer {
 public:
  LinePeer(machine::uart16550::Uart16550Model& uart, DWORD baudRate);
  ~LinePeer();
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  // RTS and DTR on (the local side's CTS, DSR and DCD) or off.
  void DriveOutputs(bool on);
  void Run(const std::vector<BYTE>& data, bool honourXoff);
  void Stop();
  std::vector<BYTE> Received();
  bool SentAll() const { return sentAll.load(); }

  std::atomic<int> xoffs{0};
  std::atomic<int> xons{0};
  std::atomic<int> lineErrors{0};

 private:
  void Loop();

  // The far end's interrupt output, answered by the peer's polling: served,
  // so that a paced line waits for the peer as it waits for any handler
  // (line_clock.h) instead of overrunning the peer's FIFO while the host
  // keeps the peer's thread from running (a loaded host, the normal class).
  struct PolledIrq final : machine::IrqLine {
    void SetLevel(bool) override {}
    bool Served() const override { return true; }
  };

  machine::uart16550::Uart16550Model& uart;
  PolledIrq irq;
  std::vector<BYTE> toSend;  // set before the thread starts
  bool honourXoff = true;    // set before the thread starts
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> sentAll{false};
  std::mutex mutex;
  std::vector<BYTE> received;  // guarded by mutex
};

}  // namespace test_support
