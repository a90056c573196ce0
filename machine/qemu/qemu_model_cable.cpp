#include "machine/qemu/qemu_model_cable.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "machine/qemu/telnet.h"

namespace machine::qemu {

using uart16550::Duration;
using uart16550::LineItem;
namespace Msr = uart16550::Msr;
using uart16550::Route;
using uart16550::TimePoint;
using uart16550::Wire;

std::unique_ptr<QemuModelCable> QemuModelCable::Connect(QemuUart& qemu, uart16550::Uart16550Model& model,
                                                        std::string* error) {
  const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    *error = std::string("no eventfd for the cable to QEMU: ") + std::strerror(errno);
    return nullptr;
  }
  const int socket = qemu.TakeLineSocket();
  if (socket < 0) {
    close(wakeFd);
    *error = "QEMU's serial socket is connected elsewhere already";
    return nullptr;
  }
  std::unique_ptr<QemuModelCable> cable(new QemuModelCable(qemu, model, socket, wakeFd));
  try {
    cable->thread_ = std::thread([raw = cable.get()] { raw->Run(); });
  } catch (const std::system_error& failure) {
    *error = std::string("cannot start the thread of the cable to QEMU: ") + failure.what();
    return nullptr;  // the destructor unplugs the cable again
  }
  return cable;
}

QemuModelCable::QemuModelCable(QemuUart& qemu, uart16550::Uart16550Model& model, int socket, int wakeFd)
    : qemu_(qemu),
      model_(model),
      feeder_(std::make_shared<Wire>(Wire::Clocking::kConsumer)),
      socket_(socket),
      wakeFd_(wakeFd) {
  fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK);
  lineKick_.cable = this;
  feederKick_.cable = this;
  feeder_->Producer().Attach(&feederKick_);
  model_.LineOut()->Consumer().Attach(&lineKick_);
  model_.LineOut()->Lock()->SetConsumerPresent(true);
  model_.ConnectLineIn(feeder_);
  // QEMU's outputs as they stand: reset leaves DTR and RTS off.
  QemuOutputsChanged(qemu.Mcr());
  qemu.OnMcrWritten([this](std::uint8_t mcr) { QemuOutputsChanged(mcr); });
}

QemuModelCable::~QemuModelCable() {
  qemu_.OnMcrWritten(nullptr);
  model_.ConnectLineIn(nullptr);
  model_.LineOut()->Consumer().Detach();
  model_.LineOut()->Lock()->SetConsumerPresent(false);
  feeder_->Producer().Detach();
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  close(socket_);
  close(wakeFd_);
}

// Crosses the outputs as a null modem does. With DTR and RTS both on, the model sees DSR, DCD and
// CTS; with the loopback bit set as well, it sees none of them.
void QemuModelCable::QemuOutputsChanged(std::uint8_t mcr) {
  // In loopback mode the part keeps its outputs off the line.
  std::uint8_t levels = 0;
  if ((mcr & uart16550::Mcr::kLoopback) == 0) {
    if (mcr & uart16550::Mcr::kDtr) levels |= Msr::kDsr | Msr::kDcd;
    if (mcr & uart16550::Mcr::kRts) levels |= Msr::kCts;
  }
  feeder_->Lock()->SetInputLevels(levels);
  feeder_->Consumer().Notify();
}

void QemuModelCable::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

std::optional<TimePoint> QemuModelCable::PullOutbound() {
  items_.clear();
  std::uint64_t lost = 0;
  bool shrank;
  std::optional<TimePoint> next;
  // Room for the worst case: every character doubled.
  const std::size_t room = outbound_.size() < kOutboundLimit ? (kOutboundLimit - outbound_.size()) / 2 : 0;
  {
    auto w = model_.LineOut()->Lock();
    // On the line's time, as the model itself: on the host's, which runs
    // ahead while the line holds for late interrupt work, characters would
    // land while the model's line stands still, and its queue empty between
    // the model's own look and its wake for THRE, which then never comes.
    shrank = w->Take(Route::kLine, model_.LineNow(), room, items_, lost);
    if (w->Paced() && w->QueueSize() > 0) {
      next = w->CompletionTime(w->QueueSize() - 1);
    } else if (w->Paced()) {
      // A break lands a character time after it began, with nothing queued
      // to wake us for it.
      peeked_.clear();
      w->Peek(Route::kLine, 1, peeked_);
      if (!peeked_.empty()) next = peeked_.front().at;
    }
  }
  for (const LineItem& item : items_) {
    if (item.kind == LineItem::Kind::kChar) {
      AppendTelnetData(static_cast<std::uint8_t>(item.value & item.format.DataMask()), outbound_);
    } else {
      AppendTelnetBreak(outbound_);
    }
  }
  if (shrank) model_.LineOut()->Producer().Notify();
  return next;
}

bool QemuModelCable::ReadInbound() {
  std::size_t room;
  {
    auto f = feeder_->Lock();
    room = f->QueueSize() < kInboundLimit ? kInboundLimit - f->QueueSize() : 0;
    if (room == 0) f->SetProducerWantsTakes(true, true);
  }
  if (room == 0) return true;
  std::uint8_t buffer[4096];
  const ssize_t n = read(socket_, buffer, std::min(room, sizeof buffer));
  if (n > 0) {
    {
      auto f = feeder_->Lock();
      const TimePoint now = model_.LineNow();  // the feeder, too, runs on the line's time
      for (ssize_t i = 0; i < n; ++i) f->Push(buffer[i], true, kInboundLimit, now);
    }
    feeder_->Consumer().Notify();
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR || errno == EWOULDBLOCK);
}

// False means the connection is gone. A partial send keeps the unsent tail in order.
bool QemuModelCable::WriteOutbound() {
  if (outbound_.empty()) return true;
  const ssize_t n = send(socket_, outbound_.data(), outbound_.size(), MSG_NOSIGNAL);  // QEMU may be gone
  if (n > 0) outbound_.erase(outbound_.begin(), outbound_.begin() + n);
  return n >= 0 || errno == EAGAIN || errno == EINTR || errno == EWOULDBLOCK;
}

void QemuModelCable::Run() {
  bool open = true;
  while (!stop_) {
    const std::optional<TimePoint> nextDue = PullOutbound();
    if (open && !WriteOutbound()) open = false;
    if (!open) outbound_.clear();  // QEMU is gone: the model's line leads nowhere

    bool inboundRoom;
    {
      auto f = feeder_->Lock();
      inboundRoom = f->QueueSize() < kInboundLimit;
      if (!inboundRoom) f->SetProducerWantsTakes(true, true);
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {socket_, 0, 0}};
    if (open) {
      if (inboundRoom) fds[1].events |= POLLIN;
      if (!outbound_.empty()) fds[1].events |= POLLOUT;
    }
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (nextDue) {
      // The line's time runs no faster than the host's: the wake is never
      // early, and one during a hold just looks again.
      const auto wait = std::max(Duration(0), std::chrono::duration_cast<Duration>(*nextDue - model_.LineNow()));
      timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
      timeout.tv_nsec = static_cast<long>(wait.count() % 1000000000);
      timeoutPtr = &timeout;
    }
    if (ppoll(fds, open ? 2 : 1, timeoutPtr, nullptr) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t drained;
      [[maybe_unused]] ssize_t n = read(wakeFd_, &drained, sizeof drained);
    }
    if (!open) continue;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !ReadInbound()) open = false;
    if (open && (fds[1].revents & POLLOUT) && !WriteOutbound()) open = false;
  }
}

}  // namespace machine::qemu
