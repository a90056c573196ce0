// A recording stand-in for the serial core's side of a dispatch, linked
// instead of the real core: it takes the pending bits as DispatchInterrupts
// does, drains received bytes, offers a transmit buffer to FillTransmitter at
// each IrqTx, runs the modem and line handlers, records the comm events
// raised, and logs each step.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/types.h"

class PortDevice;

// A lock of the platform, as the core's own are: a thread of the machine
// that waits for it gives the machine thread up, where a host mutex would
// stop it (and with it every other thread of the machine). Recursive.
class PlatformLock {
 public:
  PlatformLock() { kernel::InitialiseLock(&lock_); }
  ~PlatformLock() { kernel::DeleteLock(&lock_); }
  PlatformLock(const PlatformLock&) = delete;
  PlatformLock& operator=(const PlatformLock&) = delete;
  void lock() { kernel::EnterLock(&lock_); }
  void unlock() { kernel::LeaveLock(&lock_); }

 private:
  kernel::Lock lock_;
};

struct PortContext {
  PortDevice* device = nullptr;
  // Runs at the start of each dispatch, on the dispatching thread.
  std::function<void()> duringDispatch;
  // The most one DrainReceiver is offered.
  DWORD drainLimit = 2048;

  // Offers bytes to the device and keeps offering the rest at each IrqTx.
  void Transmit(const std::vector<BYTE>& bytes);
  // A transmit step as ContinueTransmit takes it. Caller holds nothing.
  void ContinueTransmit();

  // Waits (bounded) until the condition, run under mutex, holds.
  bool Await(const std::function<bool()>& condition, int boundMs = 5000);
  std::vector<std::string> Log();
  std::vector<BYTE> Received();
  DWORD Events();
  std::vector<DWORD> TakenBits();
  int Dispatches();
  std::size_t TxDone();

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex: "rx:<bytes>", "tx:<count taken>", "modem", "line",
  // "bits:<n>" for each dispatch's first HwTakeInterrupts.
  std::vector<std::string> log;
  std::vector<BYTE> received;     // guarded by mutex
  std::vector<DWORD> takenBits;   // every HwTakeInterrupts that found bits (and each first), guarded by mutex
  std::vector<DWORD> eventLog;    // every RaiseCommEvents, guarded by mutex
  DWORD events = 0;               // guarded by mutex
  int dispatches = 0;             // guarded by mutex
  PlatformLock txLock;            // the core's transmit lock; taken before mutex
  std::vector<BYTE> txBytes;      // guarded by txLock
  std::size_t txDone = 0;         // guarded by txLock
  std::vector<DWORD> fillCounts;  // what each FillTransmitter took, guarded by txLock
};
