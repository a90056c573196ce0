// A callback target that can be detached safely while another thread may be
// calling it: Detach waits until calls in progress have returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include "machine/machine_lock.h"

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
  // Call with no model lock held. Takes no lock unless a Detach waits: it
  // is on every character's path.
  void Notify();

 private:
  // Sequentially consistent throughout: a call counted in inFlight_ before
  // it loads the listener is seen by a Detach that cleared it after.
  std::atomic<WireListener*> listener_{nullptr};
  std::atomic<int> inFlight_{0};
  std::atomic<int> detaching_{0};  // Detach calls waiting for inFlight_ to reach 0
  MachineMutex mutex_{LockRank::kObserver};  // leaf; only for the wait of Detach
  std::condition_variable_any idle_;
};

}  // namespace machine::uart16550
