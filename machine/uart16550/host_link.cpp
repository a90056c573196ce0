#include "machine/uart16550/host_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace machine::uart16550 {

namespace {

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

HostLink::HostLink(Uart16550Model& uart, const Options& options)
    : uart_(uart), feeder_(std::make_shared<Wire>(Wire::Clocking::kConsumer)), options_(options) {
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  if (options_.listenFd >= 0) SetNonBlocking(options_.listenFd);
  lineKick_.link = this;
  lineKick_.fromLine = true;
  feederKick_.link = this;
  feeder_->Producer().Attach(&feederKick_);
  uart_.LineOut()->Consumer().Attach(&lineKick_);
  uart_.ConnectLineIn(feeder_);
  SetConnected(options_.dataFd);
  thread_ = std::thread([this] { Run(); });
}

HostLink::~HostLink() {
  // Cut the UART off first, so nothing calls us while the thread ends.
  uart_.ConnectLineIn(nullptr);
  uart_.LineOut()->Consumer().Detach();
  uart_.LineOut()->Lock()->SetConsumerPresent(false);
  feeder_->Producer().Detach();
  stop_ = true;
  Wake();
  thread_.join();
  if (dataFd_ >= 0) close(dataFd_);
  if (options_.listenFd >= 0) close(options_.listenFd);
  close(wakeFd_);
}

void HostLink::Kicked(bool fromLine) {
  if (fromLine && timedWakeArmed_.load()) return;
  Wake();
}

void HostLink::Wake() {
  const std::uint64_t one = 1;
  // A full counter already means a wake is due.
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void HostLink::SetConnected(int fd) {
  dataFd_ = fd;
  if (fd >= 0) SetNonBlocking(fd);
  connected_ = fd >= 0;
  // With nothing connected the line leads nowhere: the UART's characters
  // complete into the void instead of waiting for a reader.
  uart_.LineOut()->Lock()->SetConsumerPresent(fd >= 0);
  feeder_->Lock()->SetInputLevels(fd >= 0 ? options_.inputsWhileConnected : 0);
  feeder_->Consumer().Notify();
  uart_.LineOut()->Producer().Notify();
}

void HostLink::Disconnect() {
  close(dataFd_);
  outbound_.clear();
  SetConnected(-1);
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
    shrank = w->Take(Route::kLine, Clock::now(), room, items_, lost);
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
  std::size_t room;
  {
    auto f = feeder_->Lock();
    room = f->QueueSize() < kInboundLimit ? kInboundLimit - f->QueueSize() : 0;
    if (room == 0) f->SetProducerWantsTakes(true, true);
  }
  if (room == 0) return;
  std::uint8_t buffer[4096];
  const ssize_t n = read(dataFd_, buffer, std::min(room, sizeof buffer));
  if (n > 0) {
    {
      auto f = feeder_->Lock();
      const TimePoint now = Clock::now();
      for (ssize_t i = 0; i < n; ++i) f->Push(buffer[i], true, kInboundLimit, now);
    }
    feeder_->Consumer().Notify();
    return;
  }
  if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
    if (options_.onEndOfFile != OnEndOfFile::kKeep) Disconnect();
  }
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
    const std::optional<TimePoint> nextDue = PullOutbound();
    WriteOutbound();

    std::size_t inboundRoom;
    {
      auto f = feeder_->Lock();
      inboundRoom = kInboundLimit - std::min(kInboundLimit, f->QueueSize());
      // Full: stop reading until the UART has taken some.
      if (inboundRoom == 0) f->SetProducerWantsTakes(true, true);
    }
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = {wakeFd_, POLLIN, 0};
    const int watched = dataFd_ >= 0 ? dataFd_ : options_.listenFd;
    // A kept descriptor that hangs up is looked at again only after a pause.
    if (watched >= 0 && !hungUp) {
      short events = 0;
      if (dataFd_ < 0 || inboundRoom > 0) events |= POLLIN;
      if (dataFd_ >= 0 && !outbound_.empty()) events |= POLLOUT;
      fds[count++] = {watched, events, 0};
    }
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (hungUp) {
      timeout.tv_nsec = 10000000;
      timeoutPtr = &timeout;
      hungUp = false;
    } else if (nextDue) {
      const auto wait = std::max(Duration(0), std::chrono::duration_cast<Duration>(*nextDue - Clock::now()));
      timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
      timeout.tv_nsec = static_cast<long>(wait.count() % 1000000000);
      timeoutPtr = &timeout;
    }
    timedWakeArmed_ = nextDue.has_value() && timeoutPtr != nullptr;
    const int polled = ppoll(fds, count, timeoutPtr, nullptr);
    timedWakeArmed_ = false;
    if (polled < 0 && errno != EINTR) break;

    if (fds[0].revents & POLLIN) {
      std::uint64_t drained;
      [[maybe_unused]] ssize_t n = read(wakeFd_, &drained, sizeof drained);
    }
    if (count < 2 || fds[1].revents == 0) continue;
    if (dataFd_ < 0) {
      const int fd = accept4(options_.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) SetConnected(fd);
      continue;
    }
    if ((fds[1].revents & (POLLHUP | POLLERR)) && options_.onEndOfFile == OnEndOfFile::kKeep) hungUp = true;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) ReadInbound();
    if (dataFd_ >= 0 && (fds[1].revents & POLLOUT)) WriteOutbound();
    if (dataFd_ >= 0 && (fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN) &&
        options_.onEndOfFile != OnEndOfFile::kKeep) {
      Disconnect();
    }
  }
}

}  // namespace machine::uart16550
