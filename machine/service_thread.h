// A service thread of the machine (a model's timer, the interrupt
// controller's delivery): a host thread of its own in the threads mode, a
// fiber of the machine thread in the fiber mode. Either way it belongs to the
// machine from its start, and the virtual clock counts it as a service
// thread: one that only ever waits for work.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "machine/clock.h"
#include "machine/fibers.h"

namespace machine {

class ServiceThread {
 public:
  ServiceThread() = default;
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;
  // Joins a thread still running.
  ~ServiceThread();

  // Starts the thread; call once. False with *error (naming the thread)
  // when the host has no thread to give; the body then never runs.
  bool Start(std::string name, std::function<void()> body, std::string* error);
  bool Started() const { return ended_ != nullptr; }
  // Waits for the body to return; from any thread but this one.
  void Join();
  // True on this thread itself.
  bool IsCurrent() const;
  // Ends a wait of the thread that the clock or the fiber scheduler sees
  // (its next one, when it is not waiting): virtual time and the fiber mode.
  void Wake();
  bool IsFiber() const { return fiber_ != nullptr; }
  // Threads mode: the host thread's id, for its CPU time.
  std::thread& HostThread() { return thread_; }

 private:
  struct Ended {
    std::mutex mutex;
    ClockCondition condition;
    bool ended = false;  // guarded by mutex
  };

  std::shared_ptr<Ended> ended_;
  ClockThreadRef record_;  // threads mode
  std::thread thread_;     // threads mode
  fibers::FiberRef fiber_;  // fiber mode
};

}  // namespace machine
