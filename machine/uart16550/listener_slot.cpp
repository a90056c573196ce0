#include "machine/uart16550/listener_slot.h"

namespace machine::uart16550 {

void ListenerSlot::Attach(WireListener* listener) { listener_.store(listener); }

void ListenerSlot::Detach() {
  listener_.store(nullptr);
  std::unique_lock<MachineMutex> lock(mutex_);
  // Announced under the lock, so a call that ends after our look below
  // cannot signal before we wait.
  detaching_.fetch_add(1);
  idle_.wait(lock, [this] { return inFlight_.load() == 0; });
  detaching_.fetch_sub(1);
}

void ListenerSlot::Notify() {
  inFlight_.fetch_add(1);
  if (WireListener* listener = listener_.load()) listener->LineChanged();
  if (inFlight_.fetch_sub(1) == 1 && detaching_.load() != 0) {
    std::lock_guard<MachineMutex> lock(mutex_);
    idle_.notify_all();
  }
}

}  // namespace machine::uart16550
