#include "machine/uart16550/host_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace machine::uart16550 {

namespace {

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The UART's RTS and DTR as the far end's CTS and DSR.
constexpr LineMapping kFarEndInputs{Msr::kDsr, Msr::kCts, 0, 0};
constexpr std::uint8_t kFarEndMaySend = Msr::kCts | Msr::kDsr;
// A look at the line while bytes wait and no kick or due time will come
// (a stopped receiver clock, a held line).
constexpr Duration kIdleLook = std::chrono::milliseconds(20);

timespec ToTimespec(Duration wait) {
  timespec out{};
  out.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
  out.tv_nsec = static_cast<long>(wait.count() % 1000000000);
  return out;
}

}  // namespace

std::unique_ptr<HostLink> HostLink::Open(Uart16550Model& uart, const Options& options, std::string* error) {
  const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    const int failure = errno;
    *error = std::string("no eventfd for the host line: ") + std::strerror(failure);
    return nullptr;
  }
  std::unique_ptr<HostLink> link(new HostLink(uart, options, wakeFd));
  if (!link->StartThread(error)) {
    link->ownsDescriptors_ = false;
    return nullptr;
  }
  return link;
}

bool HostLink::StartThread(std::string* error) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& failure) {
    *error = std::string("cannot start the host line's thread: ") + failure.what();
    return false;
  }
  return true;
}

HostLink::HostLink(Uart16550Model& uart, const Options& options, int wakeFd)
    : uart_(uart), feeder_(std::make_shared<Wire>(Wire::Clocking::kConsumer)), options_(options) {
  wakeFd_ = wakeFd;
  if (options_.listenFd >= 0) SetNonBlocking(options_.listenFd);
  lineKick_.link = this;
  lineKick_.fromLine = true;
  feederKick_.link = this;
  feeder_->Producer().Attach(&feederKick_);
  uart_.LineOut()->Lock()->SetMapping(kFarEndInputs);
  uart_.LineOut()->Consumer().Attach(&lineKick_);
  uart_.ConnectLineIn(feeder_);
  SetConnected(options_.dataFd);
  dialAt_ = std::chrono::steady_clock::now();
}

HostLink::~HostLink() {
  // Cut the UART off first, so nothing calls us while the thread ends.
  uart_.ConnectLineIn(nullptr);
  uart_.LineOut()->Consumer().Detach();
  {
    auto w = uart_.LineOut()->Lock();
    w->SetConsumerPresent(false);
    w->SetMapping(kNoLines);
  }
  feeder_->Producer().Detach();
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  if (dialFd_ >= 0) close(dialFd_);
  if (ownsDescriptors_) {
    if (dataFd_ >= 0) close(dataFd_);
    if (options_.listenFd >= 0) close(options_.listenFd);
  }
  close(wakeFd_);
}

void HostLink::Kicked(bool fromLine) {
  if (fromLine) {
    const std::uint8_t outputs = uart_.LineOut()->Lock()->Inputs().levels & kFarEndMaySend;
    if (outputs == seenOutputs_.load() && timedWakeArmed_.load()) return;
  }
  Wake();
}

void HostLink::Wake() {
  const std::uint64_t one = 1;
  // A full counter already means a wake is due.
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

std::uint8_t HostLink::ConnectedInputs() const {
  return farEndRtsOn_ ? options_.inputsWhileConnected
                      : static_cast<std::uint8_t>(options_.inputsWhileConnected & ~Msr::kCts);
}

void HostLink::SetConnected(int fd) {
  dataFd_ = fd;
  if (fd >= 0) SetNonBlocking(fd);
  farEndRtsOn_ = true;
  // With nothing connected the line leads nowhere: the UART's characters
  // complete into the void instead of waiting for a reader.
  uart_.LineOut()->Lock()->SetConsumerPresent(fd >= 0);
  feeder_->Lock()->SetInputLevels(fd >= 0 ? ConnectedInputs() : 0);
  // Told after the modem inputs: whoever sees the change finds them set.
  connected_ = fd >= 0;
  feeder_->Consumer().Notify();
  uart_.LineOut()->Producer().Notify();
}

void HostLink::Disconnect() {
  close(dataFd_);
  outbound_.clear();
  inbound_.clear();
  SetConnected(-1);
  if (options_.onEndOfFile == OnEndOfFile::kRedial) {
    // A device that stayed a while may be back at once (a restart): dial
    // now, the back-off from the start. One that takes each connection and
    // drops it keeps the back-off going, so the line never spins on it.
    const auto now = std::chrono::steady_clock::now();
    std::chrono::milliseconds dialIn{0};
    if (now - connectedAt_ >= kLastRetry) {
      retry_ = kFirstRetry;
    } else {
      dialIn = retry_;
      retry_ = std::min(kLastRetry, retry_ * 2);
    }
    dialAt_ = now + dialIn;
    if (options_.redial.lost) options_.redial.lost(dialIn);
  }
}

std::optional<std::chrono::steady_clock::time_point> HostLink::Redial() {
  if (options_.onEndOfFile != OnEndOfFile::kRedial || dataFd_ >= 0 || dialFd_ >= 0) return std::nullopt;
  if (std::chrono::steady_clock::now() < dialAt_) return dialAt_;
  std::string error;
  const int fd = options_.redial.dial ? options_.redial.dial(&error) : -1;
  if (fd < 0) {
    DialFailed(error.empty() ? "cannot dial" : error);
    return dialAt_;
  }
  dialFd_ = fd;
  return std::nullopt;
}

void HostLink::DialFailed(const std::string& error) {
  if (options_.redial.unreachable) options_.redial.unreachable(error, retry_);
  dialAt_ = std::chrono::steady_clock::now() + retry_;
  retry_ = std::min(kLastRetry, retry_ * 2);
}

void HostLink::FinishDial() {
  int failure = 0;
  socklen_t length = sizeof failure;
  if (getsockopt(dialFd_, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
  const int fd = dialFd_;
  dialFd_ = -1;
  if (failure != 0) {
    close(fd);
    DialFailed(std::strerror(failure));
    return;
  }
  connectedAt_ = std::chrono::steady_clock::now();
  SetConnected(fd);
  if (options_.redial.connected) options_.redial.connected();
}

void HostLink::RefuseSecond() {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = accept4(options_.listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) return;
  close(fd);
  char text[INET_ADDRSTRLEN] = "?";
  if (peer.sin_family == AF_INET) inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  if (options_.refused) options_.refused(std::string(text) + ":" + std::to_string(ntohs(peer.sin_port)));
}

std::optional<TimePoint> HostLink::PullOutbound() {
  if (dataFd_ < 0) return std::nullopt;
  items_.clear();
  std::uint64_t lost = 0;
  bool shrank;
  std::optional<TimePoint> next;
  const std::size_t room = outbound_.size() < kOutboundLimit ? kOutboundLimit - outbound_.size() : 0;
  {
    auto w = uart_.LineOut()->Lock();
    shrank = w->Take(Route::kLine, uart_.LineNow(), room, items_, lost);
    if (w->Paced() && w->QueueSize() > 0) next = w->CompletionTime(w->QueueSize() - 1);
  }
  for (const LineItem& item : items_) {
    // Paced characters complete whether or not we keep up; past the limit
    // they are lost as on a line nobody reads.
    if (item.kind == LineItem::Kind::kChar && outbound_.size() < kOutboundLimit) {
      outbound_.push_back(static_cast<std::uint8_t>(item.value & item.format.DataMask()));
    }
  }
  if (shrank) uart_.LineOut()->Producer().Notify();
  return next;
}

void HostLink::ReadInbound() {
  const std::size_t room = kInboundLimit - std::min(kInboundLimit, inbound_.size());
  if (room == 0) return;
  std::uint8_t buffer[4096];
  const ssize_t n = read(dataFd_, buffer, std::min(room, sizeof buffer));
  if (n > 0) {
    inbound_.insert(inbound_.end(), buffer, buffer + n);
    return;
  }
  if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
    if (options_.onEndOfFile != OnEndOfFile::kKeep) Disconnect();
  }
}

bool HostLink::MaySend() {
  const std::uint8_t outputs = uart_.LineOut()->Lock()->Inputs().levels & kFarEndMaySend;
  seenOutputs_ = outputs;
  return outputs == kFarEndMaySend;
}

std::optional<TimePoint> HostLink::FeedLine() {
  // What is on the line is counted before the look at RTS, and this pass
  // pushes only up to the limit beside it: a drop of RTS just after the look
  // lets through at most kLineQueueLimit, even when the receiver takes all of
  // the line's queue before this thread pushes.
  std::size_t onLineAtLook;
  {
    auto f = feeder_->Lock();
    f->Advance(uart_.LineNow());
    onLineAtLook = f->QueueSize();
  }
  const bool maySend = MaySend();
  std::size_t pushes = 0;
  std::optional<TimePoint> due;
  {
    auto f = feeder_->Lock();
    const TimePoint now = uart_.LineNow();
    f->Advance(now);
    // Only this link pushes: what left the queue reached the receiver.
    while (onLine_.size() > f->QueueSize()) onLine_.pop_front();
    if (!maySend && f->QueueSize() > 1) {
      // The character in the shift register finishes; the rest wait.
      f->ClearAllButHead(now);
      const std::size_t kept = f->QueueSize();
      inbound_.insert(inbound_.begin(), onLine_.begin() + static_cast<std::ptrdiff_t>(kept), onLine_.end());
      onLine_.resize(kept);
    }
    while (maySend && !inbound_.empty() && onLineAtLook + pushes < kLineQueueLimit &&
           f->QueueSize() < kLineQueueLimit && f->Push(inbound_.front(), true, kLineQueueLimit, now)) {
      onLine_.push_back(inbound_.front());
      inbound_.pop_front();
      ++pushes;
    }
    if (!onLine_.empty()) {
      // Paced, come back when half of it has landed; unpaced, when the
      // receiver has taken some.
      if (f->Paced()) {
        due = f->CompletionTime(onLine_.size() / 2);
      } else {
        f->SetProducerWantsTakes(true, true);
      }
    }
  }
  if (pushes != 0) feeder_->Consumer().Notify();
  return due;
}

void HostLink::UpdateFarEndRts() {
  bool on = farEndRtsOn_;
  if (on && outbound_.size() >= kOutboundHigh) on = false;
  if (!on && outbound_.size() <= kOutboundLow) on = true;
  if (on == farEndRtsOn_) return;
  farEndRtsOn_ = on;
  if (dataFd_ < 0) return;
  feeder_->Lock()->SetInputLevels(ConnectedInputs());
  feeder_->Consumer().Notify();
}

void HostLink::WriteOutbound() {
  if (outbound_.empty() || dataFd_ < 0) return;
  const ssize_t n = write(dataFd_, outbound_.data(), outbound_.size());
  if (n > 0) {
    outbound_.erase(outbound_.begin(), outbound_.begin() + n);
  } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK) {
    if (options_.onEndOfFile != OnEndOfFile::kKeep) {
      Disconnect();
    } else {
      outbound_.clear();
    }
  }
}

void HostLink::Run() {
  bool hungUp = false;
  while (!stop_) {
    const std::optional<TimePoint> outboundDue = PullOutbound();
    WriteOutbound();
    UpdateFarEndRts();
    std::optional<TimePoint> inboundDue = FeedLine();
    if (!inboundDue && (!inbound_.empty() || !onLine_.empty())) inboundDue = uart_.LineNow() + kIdleLook;
    const std::optional<std::chrono::steady_clock::time_point> dialDue = Redial();

    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {wakeFd_, POLLIN, 0};
    const int watched = dataFd_ >= 0 ? dataFd_ : dialFd_ >= 0 ? dialFd_ : options_.listenFd;
    nfds_t watchedAt = 0;
    nfds_t secondAt = 0;
    // A kept descriptor that hangs up is looked at again only after a pause.
    if (watched >= 0 && !hungUp) {
      short events = 0;
      if (watched == dialFd_) {
        events = POLLOUT;
      } else {
        if (dataFd_ < 0 || inbound_.size() < kInboundLimit) events |= POLLIN;
        if (dataFd_ >= 0 && !outbound_.empty()) events |= POLLOUT;
      }
      watchedAt = count;
      fds[count++] = {watched, events, 0};
    }
    if (dataFd_ >= 0 && options_.listenFd >= 0) {
      secondAt = count;
      fds[count++] = {options_.listenFd, POLLIN, 0};
    }
    std::optional<TimePoint> due = outboundDue;
    if (inboundDue && (!due || *inboundDue < *due)) due = inboundDue;
    std::optional<Duration> wait;
    if (due) wait = std::max(Duration(0), std::chrono::duration_cast<Duration>(*due - uart_.LineNow()));
    if (dialDue) {
      const Duration untilDial = std::max(
          Duration(0), std::chrono::duration_cast<Duration>(*dialDue - std::chrono::steady_clock::now()));
      if (!wait || untilDial < *wait) wait = untilDial;
    }
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (hungUp) {
      timeout.tv_nsec = 10000000;
      timeoutPtr = &timeout;
      hungUp = false;
    } else if (wait) {
      timeout = ToTimespec(*wait);
      timeoutPtr = &timeout;
    }
    // The wake comes by the time the UART's queue has landed at the latest.
    timedWakeArmed_ = outboundDue.has_value() && timeoutPtr != nullptr;
    const int polled = ppoll(fds, count, timeoutPtr, nullptr);
    timedWakeArmed_ = false;
    if (polled < 0 && errno != EINTR) break;

    if (fds[0].revents & POLLIN) {
      std::uint64_t drained;
      [[maybe_unused]] ssize_t n = read(wakeFd_, &drained, sizeof drained);
    }
    if (secondAt != 0 && fds[secondAt].revents != 0) RefuseSecond();
    if (watchedAt == 0 || fds[watchedAt].revents == 0) continue;
    const short revents = fds[watchedAt].revents;
    if (watched == dialFd_) {
      FinishDial();
      continue;
    }
    if (dataFd_ < 0) {
      const int fd = accept4(options_.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) SetConnected(fd);
      continue;
    }
    if ((revents & (POLLHUP | POLLERR)) && options_.onEndOfFile == OnEndOfFile::kKeep) hungUp = true;
    if (revents & (POLLIN | POLLHUP | POLLERR)) ReadInbound();
    if (dataFd_ >= 0 && (revents & POLLOUT)) WriteOutbound();
    if (dataFd_ >= 0 && (revents & (POLLHUP | POLLERR)) && !(revents & POLLIN) &&
        options_.onEndOfFile != OnEndOfFile::kKeep) {
      Disconnect();
    }
  }
}

}  // namespace machine::uart16550
