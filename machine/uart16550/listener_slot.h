// A callback target that can be detached safely while another thread may be
// calling it: Detach waits until calls in progress have returned.
#pragma once

#include <condition_variable>
#include <mutex>

namespace machine::uart16550 {

class WireListener {
 public:
  // Something on the wire changed: characters, lines, break, room. Called
  // with no lock of the caller held; may call back into the wire.
  virtual void LineChanged() = 0;

 protected:
  ~WireListener() = default;
};

class ListenerSlot {
 public:
  void Attach(WireListener* listener);
  // Must not be called from within a notification on this slot.
  void Detach();
  // Call with no model lock held.
  void Notify();

 private:
  std::mutex mutex_;  // leaf; never held while the listener runs
  std::condition_variable idle_;
  WireListener* listener_ = nullptr;
  int inFlight_ = 0;
};

}  // namespace machine::uart16550
