// The one host thread that serves every socket of the gateway: an epoll
// loop over listening sockets and client connections, woken by an eventfd
// for work handed over from other threads, and by its own timers (idle
// timeouts, refusal bounds) as deadlines, never as polls. The servers of
// one process share it (Shared), so a host serving many ports and clients
// still has one such thread.
//
// Handlers and timers run on the loop thread, one at a time; they must not
// block for long (a call of the application API, which runs on the machine
// and returns, is fine; a wait for a client is not).
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gateway {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Handler = std::function<void(uint32_t events)>;
  using TimerId = uint64_t;

  // The process's loop, started at first use and ended with its last holder.
  // Null with *error when its descriptors cannot be made.
  static std::shared_ptr<EventLoop> Shared(std::string* error);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Loop thread only. `events` are epoll's (EPOLLIN, EPOLLOUT, ...); the
  // handler gets what happened. False with *error when epoll refuses.
  bool Watch(int fd, uint32_t events, Handler handler, std::string* error);
  void Change(int fd, uint32_t events);
  // Before the descriptor is closed; no event of it is delivered after.
  void Forget(int fd);
  TimerId At(Clock::time_point when, std::function<void()> action);
  void Cancel(TimerId timer);

  // Any thread: runs `action` on the loop soon, in the order posted.
  void Post(std::function<void()> action);
  // Another thread than the loop's: runs `action` on the loop and waits.
  void Call(const std::function<void()>& action);
  bool OnLoop() const { return std::this_thread::get_id() == thread.get_id(); }

 private:
  EventLoop(int epollFd, int wakeFd);
  void Run();
  void RunPosted();
  void RunDueTimers();
  int Timeout();

  const int epollFd;
  const int wakeFd;
  bool stopping = false;  // loop thread only after construction (set by a posted action)

  struct Watched {
    uint32_t generation;
    std::shared_ptr<Handler> handler;
  };
  std::map<int, Watched> watched;  // loop thread only
  uint32_t nextGeneration = 1;
  std::multimap<Clock::time_point, TimerId> timerOrder;  // loop thread only
  std::map<TimerId, std::pair<Clock::time_point, std::function<void()>>> timers;
  TimerId nextTimer = 1;

  std::mutex postLock;  // leaf
  std::vector<std::function<void()>> posted;  // guarded by postLock
  std::thread thread;
};

}  // namespace gateway
