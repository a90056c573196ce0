// A recording stand-in for the serial core's DispatchInterrupts and
// RaiseCommEvents. The device passes coreContext back to them; tests hand the
// device the address of a CoreStandIn as that context.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/types.h"

struct PortContext;
class PortDevice;

class CoreStandIn {
 public:
  CoreStandIn();
  ~CoreStandIn();

  PortContext* Port() { return reinterpret_cast<PortContext*>(this); }
  static CoreStandIn* Of(PortContext* port) { return reinterpret_cast<CoreStandIn*>(port); }

  // The device whose pending bits each dispatch takes, as the core does.
  void Attach(PortDevice* device) { device_.store(device); }

  // While held, each dispatch waits on a platform event (a wait point, so
  // the dispatching thread can be terminated there) until Release.
  void HoldDispatches();
  void ReleaseDispatches();
  // Wait (bounded) until at least n dispatches have started, or finished.
  bool AwaitDispatchesStarted(int n, DWORD boundMs = 5000);
  bool AwaitDispatchesFinished(int n, DWORD boundMs = 5000);

  int DispatchesStarted() const { return started_.load(); }
  int DispatchesFinished() const { return finished_.load(); }
  std::vector<DWORD> TakenBits();
  std::vector<DWORD> RaisedEvents();

  void RunDispatch();
  void RecordRaise(DWORD events);

 private:
  std::atomic<PortDevice*> device_{nullptr};
  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
  HANDLE releaseEvent_;  // manual-reset: signalled while dispatches run freely
  HANDLE startedEvent_;  // auto-reset: set at each dispatch start
  std::mutex mutex_;
  std::vector<DWORD> takenBits_;     // guarded by mutex_
  std::vector<DWORD> raisedEvents_;  // guarded by mutex_
};
