// A recording stand-in for the serial core's side of a dispatch, linked
// instead of the real core: it takes the pending bits as DispatchInterrupts
// does, drains received bytes, offers a transmit buffer to FillTransmitter at
// each IrqTx, runs the modem and line handlers, and logs each step.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"

class PortDevice;

struct PortContext {
  PortDevice* device = nullptr;

  // Offers bytes to the device and keeps offering the rest at each IrqTx.
  void Transmit(const std::vector<BYTE>& bytes);
  // A transmit step as ContinueTransmit takes it. Caller holds nothing.
  void ContinueTransmit();

  // Waits (bounded) until the condition, run under mutex, holds.
  bool Await(const std::function<bool()>& condition, int boundMs = 5000);
  std::vector<std::string> Log();
  std::vector<BYTE> Received();
  DWORD Events();
  std::size_t TxDone();

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex: "rx:<bytes>", "tx:<count taken>", "modem", "line",
  // "bits:<n>" for each dispatch's first HwTakeInterrupts.
  std::vector<std::string> log;
  std::vector<BYTE> received;
  DWORD events = 0;
  std::recursive_mutex txLock;  // the core's transmit lock; taken before mutex
  std::vector<BYTE> txBytes;    // guarded by txLock
  std::size_t txDone = 0;       // guarded by txLock
};
