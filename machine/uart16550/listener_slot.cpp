#include "machine/uart16550/listener_slot.h"

namespace machine::uart16550 {

void ListenerSlot::Attach(WireListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = listener;
}

void ListenerSlot::Detach() {
  std::unique_lock<std::mutex> lock(mutex_);
  listener_ = nullptr;
  idle_.wait(lock, [this] { return inFlight_ == 0; });
}

void ListenerSlot::Notify() {
  WireListener* listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener = listener_;
    if (!listener) return;
    ++inFlight_;
  }
  listener->LineChanged();
  std::lock_guard<std::mutex> lock(mutex_);
  if (--inFlight_ == 0) idle_.notify_all();
}

}  // namespace machine::uart16550
