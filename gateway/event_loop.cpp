/*
 * Runs one epoll thread that dispatches descriptor events, posted actions and due timers in turn.
 * Shared hands out the process's single loop and makes a new one when no holder is left. Other
 * threads hand in work through Post and Call, which queue an action under postLock and write to
 * the eventfd; the descriptor and timer tables have no lock because they belong to the loop
 * thread. Each pass of Run sleeps until the nearest deadline at the latest, handles what arrived,
 * then fires the timers.
 */
#include "gateway/event_loop.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

namespace gateway {
namespace {

std::mutex sharedLock;
std::weak_ptr<EventLoop> sharedLoop;  // guarded by sharedLock

// The eventfd's slot in epoll's data: no client descriptor is this high.
constexpr uint64_t kWakeKey = ~uint64_t{0};

}  // namespace

std::shared_ptr<EventLoop> EventLoop::Shared(std::string* error) {
  // Held until the new loop is stored, so two first callers cannot each make one.
  std::lock_guard<std::mutex> hold(sharedLock);
  if (auto loop = sharedLoop.lock()) return loop;
  const int epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) {
    if (error) *error = std::string("cannot make an epoll descriptor: ") + std::strerror(errno);
    return nullptr;
  }
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake = {};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeKey;
  if (wakeFd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wake) != 0) {
    if (error) *error = std::string("cannot make an event descriptor: ") + std::strerror(errno);
    if (wakeFd >= 0) close(wakeFd);
    close(epollFd);
    return nullptr;
  }
  std::shared_ptr<EventLoop> loop(new EventLoop(epollFd, wakeFd));
  sharedLoop = loop;
  return loop;
}

EventLoop::EventLoop(int epollFd, int wakeFd) : epollFd(epollFd), wakeFd(wakeFd) {
  thread = std::thread([this] { Run(); });
  // So that a look at the process's threads (the bench's) can tell it.
  pthread_setname_np(thread.native_handle(), "gateway-loop");
}

EventLoop::~EventLoop() {
  // The last holder is never a handler of the loop: servers end from outside.
  Post([this] { stopping = true; });
  thread.join();
  close(wakeFd);
  close(epollFd);
}

bool EventLoop::Watch(int fd, uint32_t events, Handler handler, std::string* error) {
  const uint32_t generation = nextGeneration++;
  epoll_event event = {};
  event.events = events;
  // Generation in the upper half, descriptor in the lower: generation 3 of descriptor 17 is
  // 0x0000000300000011. Run compares the generation, so an event collected for a closed descriptor
  // does not reach the handler of a new one with the same number.
  event.data.u64 = (uint64_t{generation} << 32) | static_cast<uint32_t>(fd);
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
    if (error) *error = std::string("cannot watch a descriptor: ") + std::strerror(errno);
    return false;
  }
  watched[fd] = {generation, std::make_shared<Handler>(std::move(handler))};
  return true;
}

void EventLoop::Change(int fd, uint32_t events) {
  auto found = watched.find(fd);
  if (found == watched.end()) return;
  epoll_event event = {};
  event.events = events;
  event.data.u64 = (uint64_t{found->second.generation} << 32) | static_cast<uint32_t>(fd);
  epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
}

void EventLoop::Forget(int fd) {
  if (watched.erase(fd) == 0) return;
  epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::TimerId EventLoop::At(Clock::time_point when, std::function<void()> action) {
  const TimerId id = nextTimer++;
  timers[id] = {when, std::move(action)};
  timerOrder.emplace(when, id);
  return id;
}

void EventLoop::Cancel(TimerId timer) {
  auto found = timers.find(timer);
  if (found == timers.end()) return;
  // Several timers may share a deadline, so the entry to remove is picked by its id.
  auto range = timerOrder.equal_range(found->second.first);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == timer) {
      timerOrder.erase(it);
      break;
    }
  }
  timers.erase(found);
}

void EventLoop::Post(std::function<void()> action) {
  {
    std::lock_guard<std::mutex> hold(postLock);
    posted.push_back(std::move(action));
  }
  const uint64_t one = 1;
  // A full counter already means a wake is due.
  [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
}

void EventLoop::Call(const std::function<void()>& action) {
  std::mutex doneLock;
  std::condition_variable doneChanged;
  bool done = false;
  Post([&] {
    action();
    std::lock_guard<std::mutex> hold(doneLock);
    done = true;
    // Notified with the lock held: the mutex and the condition live on the caller's stack, and the
    // caller could otherwise return and destroy them before the notification.
    doneChanged.notify_all();
  });
  std::unique_lock<std::mutex> hold(doneLock);
  doneChanged.wait(hold, [&] { return done; });
}

void EventLoop::RunPosted() {
  uint64_t count = 0;
  // Drained before the swap: an action posted after the swap then leaves the counter raised and
  // wakes the loop again. In the other order its wake could be swallowed.
  [[maybe_unused]] const ssize_t drained = read(wakeFd, &count, sizeof count);
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> hold(postLock);
    batch.swap(posted);
  }
  for (auto& action : batch) action();
}

void EventLoop::RunDueTimers() {
  const Clock::time_point now = Clock::now();
  while (!timerOrder.empty() && timerOrder.begin()->first <= now) {
    const TimerId id = timerOrder.begin()->second;
    timerOrder.erase(timerOrder.begin());
    auto found = timers.find(id);
    if (found == timers.end()) continue;
    // Moved out and erased first, so the action may set or cancel timers, its own id included,
    // while it runs.
    std::function<void()> action = std::move(found->second.second);
    timers.erase(found);
    action();
  }
}

int EventLoop::Timeout() {
  if (timerOrder.empty()) return -1;
  // Rounded up: 0.4 ms left becomes 1, where rounding down to 0 would spin until the deadline. The
  // cap below keeps a far deadline within an int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(timerOrder.begin()->first - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

void EventLoop::Run() {
  epoll_event events[64];
  while (!stopping) {
    const int n = epoll_wait(epollFd, events, 64, Timeout());
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeKey) {
        RunPosted();
        continue;
      }
      const int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
      const uint32_t generation = static_cast<uint32_t>(events[i].data.u64 >> 32);
      auto found = watched.find(fd);
      // Forgotten, or another descriptor by the same number since.
      if (found == watched.end() || found->second.generation != generation) continue;
      // This copy keeps the handler alive when it calls Forget on its own descriptor.
      std::shared_ptr<Handler> handler = found->second.handler;
      (*handler)(events[i].events);
    }
    RunDueTimers();
  }
}

}  // namespace gateway
