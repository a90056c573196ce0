// Joins a UART's line side to a host file descriptor (a pseudo-terminal
// master or a TCP socket) through one I/O thread. Bytes read from the
// descriptor reach the UART's receiver framed in its own settings, one per
// character time when the UART is paced, as fast as it takes them when not;
// what the UART transmits is written to the descriptor as it completes.
//
// The far end behaves as a device with hardware flow control, so that the
// line loses nothing that a real one would not: it sends only while the
// UART's RTS and DTR are on (its CTS and DSR), and it holds its own RTS
// (the UART's CTS) off while what the UART sent waits for the descriptor.
// The descriptor is read only as far as the line carries it on: a held
// line leaves the rest to the socket's or the pty's own back-pressure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    kCloseAndAccept, // a socket from `listenFd`: close it, accept the next
    kRedial          // a dialled socket: close it, dial again through `redial`
  };
  // How a dialled line comes back: `dial` starts a non-blocking connect and
  // answers its descriptor (-1 with *error when it cannot even start); a
  // failed attempt is tried again after a back-off that doubles from
  // kFirstRetry to kLastRetry. A connection that lasted kLastRetry or more
  // starts it over; a shorter one does not.
  struct Redial {
    std::function<int(std::string* error)> dial;
    std::function<void()> connected;
    // The far device closed or failed; the next dial comes after `dialIn`.
    std::function<void(std::chrono::milliseconds dialIn)> lost;
    std::function<void(const std::string& error, std::chrono::milliseconds retryIn)> unreachable;
  };
  static constexpr std::chrono::milliseconds kFirstRetry{250};
  static constexpr std::chrono::milliseconds kLastRetry{5000};
  struct Options {
    int dataFd = -1;    // owned; may be -1 while listening
    int listenFd = -1;  // owned; accepted from while there is no data fd
    OnEndOfFile onEndOfFile = OnEndOfFile::kKeep;
    // Modem inputs the UART sees while a data descriptor is connected.
    std::uint8_t inputsWhileConnected = Msr::kCts | Msr::kDsr | Msr::kDcd;
    Redial redial;  // for kRedial; `dataFd` may then be -1 (dial at once)
    // A listening line carries one far device: another that connects while
    // it is there is closed at once and reported here (its address).
    std::function<void(const std::string& peer)> refused;
  };

  // Null with a one-line *error when the wake descriptor or the I/O thread
  // cannot be had; the caller then still owns the descriptors in `options`.
  static std::unique_ptr<HostLink> Open(Uart16550Model& uart, const Options& options, std::string* error);
  ~HostLink();
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  bool Connected() const { return connected_.load(); }

  // Read from the descriptor, not yet on the line.
  static constexpr std::size_t kInboundLimit = 4096;
  // On the line at once: what a dropped RTS may still let through, beside
  // the UART's FIFO (well under the driver's smallest XOFF limit).
  static constexpr std::size_t kLineQueueLimit = 128;
  static constexpr std::size_t kOutboundLimit = 1 << 16;
  // The far end's RTS goes off above the high mark of bytes waiting for the
  // descriptor, on again at the low mark.
  static constexpr std::size_t kOutboundHigh = kOutboundLimit / 2;
  static constexpr std::size_t kOutboundLow = kOutboundLimit / 4;

 private:
  HostLink(Uart16550Model& uart, const Options& options, int wakeFd);
  bool StartThread(std::string* error);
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
  // kRedial: starts an attempt when one is due, finishes one whose connect
  // has completed; answers when to look again.
  std::optional<std::chrono::steady_clock::time_point> Redial();
  void DialFailed(const std::string& error);
  void FinishDial();
  void RefuseSecond();
  std::optional<TimePoint> PullOutbound();
  void ReadInbound();
  // Moves read bytes onto the line while the UART lets the far end send, and
  // takes back those not yet started when it stops; answers when to look
  // again without a kick.
  std::optional<TimePoint> FeedLine();
  bool MaySend();
  void WriteOutbound();
  void UpdateFarEndRts();
  std::uint8_t ConnectedInputs() const;

  Uart16550Model& uart_;
  const std::shared_ptr<Wire> feeder_;  // host bytes towards the UART's receiver
  const Options options_;
  int wakeFd_ = -1;
  // Off when the link gives the descriptors in `options_` back unclosed.
  bool ownsDescriptors_ = true;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  // Paced: the I/O thread will wake by itself when the UART's queue has
  // landed, so new characters behind it need no extra wake.
  std::atomic<bool> timedWakeArmed_{false};
  // The UART's outputs (as CTS and DSR of the far end) the I/O thread last
  // acted on: a change of them wakes it even when a timed wake is armed.
  std::atomic<std::uint8_t> seenOutputs_{0};
  Kick lineKick_;
  Kick feederKick_;
  // Owned by the I/O thread.
  int dataFd_ = -1;
  int dialFd_ = -1;  // a connect in progress
  std::chrono::steady_clock::time_point dialAt_{};
  std::chrono::milliseconds retry_ = kFirstRetry;
  std::chrono::steady_clock::time_point connectedAt_{};
  std::vector<std::uint8_t> outbound_;
  std::deque<std::uint8_t> inbound_;
  std::deque<std::uint8_t> onLine_;  // the feeder's queue, oldest first
  bool farEndRtsOn_ = true;
  std::vector<LineItem> items_;
  std::thread thread_;
};

}  // namespace machine::uart16550
