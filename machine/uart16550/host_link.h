// Joins a UART's line side to a host file descriptor (a pseudo-terminal
// master or a TCP socket) through one I/O thread. Bytes read from the
// descriptor reach the UART's receiver framed in its own settings, one per
// character time when the UART is paced, as fast as it takes them when not;
// what the UART transmits is written to the descriptor as it completes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "machine/uart16550/listener_slot.h"
#include "machine/uart16550/uart16550_model.h"
#include "machine/uart16550/wire.h"

namespace machine::uart16550 {

class HostLink final {
 public:
  enum class OnEndOfFile {
    kKeep,          // a pty master: keep it, the far end may come back
    kClose,         // a connected socket: close it, stay disconnected
    kCloseAndAccept // a socket from `listenFd`: close it, accept the next
  };
  struct Options {
    int dataFd = -1;    // owned; may be -1 while listening
    int listenFd = -1;  // owned; accepted from while there is no data fd
    OnEndOfFile onEndOfFile = OnEndOfFile::kKeep;
    // Modem inputs the UART sees while a data descriptor is connected.
    std::uint8_t inputsWhileConnected = Msr::kCts | Msr::kDsr | Msr::kDcd;
  };

  // Throws std::system_error when the wake descriptor cannot be made.
  HostLink(Uart16550Model& uart, const Options& options);
  ~HostLink();
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  bool Connected() const { return connected_.load(); }

  static constexpr std::size_t kInboundLimit = 4096;
  static constexpr std::size_t kOutboundLimit = 1 << 16;

 private:
  // Kicks from the two wires: the UART's line (characters, lines) and the
  // feeder (room for more).
  struct Kick : WireListener {
    HostLink* link = nullptr;
    bool fromLine = false;
    void LineChanged() override { link->Kicked(fromLine); }
  };
  void Kicked(bool fromLine);
  void Wake();
  void Run();
  // The I/O thread's steps.
  void SetConnected(int fd);
  void Disconnect();
  std::optional<TimePoint> PullOutbound();
  void ReadInbound();
  void WriteOutbound();

  Uart16550Model& uart_;
  const std::shared_ptr<Wire> feeder_;  // host bytes towards the UART's receiver
  const Options options_;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  // Paced: the I/O thread will wake by itself when the UART's queue has
  // landed, so new characters behind it need no extra wake.
  std::atomic<bool> timedWakeArmed_{false};
  Kick lineKick_;
  Kick feederKick_;
  // Owned by the I/O thread.
  int dataFd_ = -1;
  std::vector<std::uint8_t> outbound_;
  std::vector<LineItem> items_;
  std::thread thread_;
};

}  // namespace machine::uart16550
