// A recording stand-in for the serial core's side of a dispatch: it takes the
// pending bits as DispatchInterrupts does, drains received bytes, feeds a
// transmit buffer to FillTransmitter, runs the modem and line handlers, and
// records the comm events raised. Linked instead of the real core.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/types.h"

class PortDevice;

struct PortContext {
  PortDevice* device = nullptr;
  // Runs at the start of each dispatch, on the dispatching thread.
  std::function<void()> duringDispatch;

  // Runs a transmit step as ContinueTransmit does, from the test's thread.
  void ContinueTransmit();
  // Offers bytes to the device and keeps offering the rest at each IrqTx.
  void Transmit(const std::vector<BYTE>& bytes);

  // Waits (bounded) until the condition holds; the condition runs under mutex.
  bool AwaitCondition(const std::function<bool()>& condition, int boundMs = 3000);
  std::vector<BYTE> Received();
  DWORD EventsRaised();
  std::vector<DWORD> TakenBits();
  int Dispatches();

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<BYTE> received;      // guarded by mutex
  std::vector<DWORD> takenBits;    // every HwTakeInterrupts result, guarded by mutex
  std::vector<DWORD> eventLog;     // every RaiseCommEvents, guarded by mutex
  DWORD events = 0;                // guarded by mutex
  int dispatches = 0;              // guarded by mutex
  std::vector<DWORD> fillCounts;   // what each FillTransmitter took, guarded by txLock
  std::recursive_mutex txLock;     // the core's transmit lock
  std::vector<BYTE> txBytes;       // guarded by txLock
  std::size_t txDone = 0;          // guarded by txLock
};
