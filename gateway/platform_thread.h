// A thread of the platform for the port side of a session: a fiber of the
// machine in the fiber mode (so that its blocking calls of the application
// API cost no host thread and no hand-off), a host thread in the threads
// mode. Code on it waits only through the platform (its calls and events),
// never on a host condition, which would hold the whole machine.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/types.h"

namespace gateway {

class PlatformThread {
 public:
  // Null with *error when the platform has no thread to give.
  static std::unique_ptr<PlatformThread> Start(std::function<void()> body, std::string* error);
  ~PlatformThread();  // Join()
  PlatformThread(const PlatformThread&) = delete;
  PlatformThread& operator=(const PlatformThread&) = delete;

  // Waits until the body has returned. Not from the thread itself.
  void Join();

 private:
  explicit PlatformThread(std::function<void()> body) : body(std::move(body)) {}
  static DWORD Trampoline(void* self);

  std::function<void()> body;
  HANDLE handle = nullptr;
};

// An auto-reset event of the platform: a platform thread waits on it, any
// thread sets it.
class PlatformEvent {
 public:
  PlatformEvent();
  ~PlatformEvent();
  PlatformEvent(const PlatformEvent&) = delete;
  PlatformEvent& operator=(const PlatformEvent&) = delete;

  bool Made() const { return handle != nullptr; }
  void Set();
  void Wait();

 private:
  HANDLE handle = nullptr;
};

}  // namespace gateway
