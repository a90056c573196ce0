// QEMU's 16550 model as a device of the emulated machine: a QEMU process of
// its own (qemu_process.h) whose COM1 registers answer every bus access of
// the window this device is attached at, through the qtest protocol, and
// whose interrupt reports drive the machine's IRQ line.
//
//   QemuUart::Options options;  // {regStride, irq, executable}
//   options.irq = &pc.Interrupts().Line(4);
//   std::string error;
//   auto uart = QemuUart::Start(options, &error);  // null with the reason
//   pc.Io().Attach(0x3F8, 8, uart.get());
//
// Register n sits at offset n * stride; other offsets read 0xFF and ignore
// writes, as on our own model. Once QEMU is gone every read answers 0xFF.
// Each access is one round trip to QEMU (some tens of microseconds).
//
// The line side is the serial backend socket, a telnet-mode stream: bytes
// both ways, 0xFF doubled towards QEMU, IAC BREAK received as a break.
// Connect it with one of qemu_line.h. Where QEMU's model differs from the
// part: OUT2 does not gate the interrupt output; loopback mode sets no MSR
// delta bits, raises no modem-status interrupt and still receives from the
// line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "machine/bus_device.h"
#include "machine/machine_lock.h"
#include "machine/qemu/qemu_process.h"
#include "machine/qemu/qtest_client.h"

namespace machine::qemu {

class QemuUart final : public BusDevice {
 public:
  struct Options {
    unsigned regStride = 1;
    IrqLine* irq = nullptr;
    std::string executable = "qemu-system-x86_64";
  };

  // Null with a one-line *error when QEMU cannot be started or will not
  // report its interrupts.
  static std::unique_ptr<QemuUart> Start(const Options& options, std::string* error);
  ~QemuUart() override;
  QemuUart(const QemuUart&) = delete;
  QemuUart& operator=(const QemuUart&) = delete;

  std::uint8_t Read(std::uint64_t offset) override;
  void Write(std::uint64_t offset, std::uint8_t value) override;

  // Once this returns the old line is called no more.
  void SetIrqLine(IrqLine* irq);

  // Called with each MCR value written (from within the bus access, with no
  // lock of this device held), so that a cable can carry DTR and RTS, which
  // the socket does not. Set before the device is in use.
  using McrListener = std::function<void(std::uint8_t mcr)>;
  void OnMcrWritten(McrListener listener) { mcrListener_ = std::move(listener); }
  // MCR as QEMU holds it, whatever the stride.
  std::uint8_t Mcr();

  // The serial backend socket, handed over once to the line that connects it.
  int TakeLineSocket() { return process_->TakeSerialSocket(); }
  pid_t ProcessId() const { return process_->Pid(); }
  bool Alive() const { return client_->Alive(); }
  // qtest commands sent so far (each a bus access, plus the set-up).
  std::uint64_t Commands() const { return client_->Commands(); }
  bool IrqLevel() const { return irq_->level.load(); }

 private:
  QemuUart(const Options& options, std::unique_ptr<QemuProcess> process);
  bool RegisterAt(std::uint64_t offset, unsigned* port) const;
  void Report(unsigned line, bool high);

  const unsigned stride_;
  const std::unique_ptr<QemuProcess> process_;
  // The interrupt line and the level QEMU last reported, shared with a
  // report fiber that may run after the device has gone.
  struct IrqState {
    MachineMutex mutex{LockRank::kModel};  // held while a report reaches the line, so SetIrqLine can wait it out
    IrqLine* line = nullptr;               // guarded by mutex
    std::atomic<bool> level{false};
    std::atomic<bool> pending{false};  // fiber mode: a level not yet passed on
    std::atomic<bool> posted{false};   // fiber mode: a report fiber on its way
  };
  // The machine thread, after each command: passes on what QEMU reported.
  void ApplyReports();
  static void PassOn(IrqState& irq);
  const std::shared_ptr<IrqState> irq_;
  McrListener mcrListener_;
  std::unique_ptr<QtestClient> client_;
};

}  // namespace machine::qemu
