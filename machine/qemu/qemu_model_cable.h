// A null-modem cable between QEMU's 16550 (its serial backend socket) and
// one of our 16550 models. What QEMU transmits reaches the model's receiver
// framed in the model's own settings, at its character time when paced;
// what the model transmits goes to QEMU as it completes, a break as a
// telnet BREAK. The modem lines go one way: QEMU's DTR reaches the model's
// DSR and DCD, its RTS the model's CTS (seen in the MCR writes, since the
// socket carries no lines); QEMU's inputs stay as its model sets them (all
// on).
//
// One I/O thread. Connects in Connect, disconnects in the destructor; both
// UARTs must outlive the cable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "machine/qemu/qemu_uart.h"
#include "machine/uart16550/listener_slot.h"
#include "machine/uart16550/uart16550_model.h"
#include "machine/uart16550/wire.h"

namespace machine::qemu {

class QemuModelCable {
 public:
  // Null with a one-line *error when the wake descriptor or the I/O thread
  // cannot be had, or the QEMU UART's socket was handed out already.
  static std::unique_ptr<QemuModelCable> Connect(QemuUart& qemu, uart16550::Uart16550Model& model,
                                                 std::string* error);
  // The QEMU UART stops reporting to the cable here.
  ~QemuModelCable();
  QemuModelCable(const QemuModelCable&) = delete;
  QemuModelCable& operator=(const QemuModelCable&) = delete;

  static constexpr std::size_t kInboundLimit = 4096;
  static constexpr std::size_t kOutboundLimit = 1 << 16;

 private:
  QemuModelCable(QemuUart& qemu, uart16550::Uart16550Model& model, int socket, int wakeFd);
  struct Kick : uart16550::WireListener {
    QemuModelCable* cable = nullptr;
    void LineChanged() override { cable->Wake(); }
  };
  void Wake();
  void QemuOutputsChanged(std::uint8_t mcr);
  void Run();
  // The I/O thread's steps.
  std::optional<uart16550::TimePoint> PullOutbound();
  bool ReadInbound();
  bool WriteOutbound();

  QemuUart& qemu_;
  uart16550::Uart16550Model& model_;
  const std::shared_ptr<uart16550::Wire> feeder_;  // QEMU's bytes towards the model's receiver
  int socket_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  Kick lineKick_;
  Kick feederKick_;
  // Owned by the I/O thread.
  std::vector<std::uint8_t> outbound_;
  std::vector<uart16550::LineItem> items_;
  std::vector<uart16550::LineItem> peeked_;
  std::thread thread_;
};

}  // namespace machine::qemu
