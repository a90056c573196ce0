// A stream driver that records how the device manager calls it: reads that
// block until the handle is pre-closed, control requests that echo their
// input, and counts of every entry point.
#pragma once

#include <atomic>
#include <condition_variable>

#include "platform/host/host_condition.h"
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "devmgr/stream_driver.h"

namespace fake {

struct Port;

struct Open {
  Port* port;
  DWORD access;
  bool aborted = false;  // Driver::mutex
};

struct Port {
  std::wstring activePath;
  std::vector<Open*> opens;  // Driver::mutex
  bool deinitialised = false;
};

// Control code whose request writes 0xAA into the whole output and fails with 87.
constexpr DWORD kFailingWriteCode = 0x7001;
// Control code that answers the device-only flag of the open in the output word.
constexpr DWORD kAccessCode = 0x7002;

struct Driver {
  std::mutex mutex;
  // A driver blocks only through the platform: a fiber of the machine thread
  // parks here instead of stopping that thread.
  host::Condition changed;
  bool refuseInit = false;
  bool blockReads = false;
  int callsRunning = 0;          // reads, writes and control requests inside the driver
  int callsRunningAtClose = -1;  // callsRunning seen by the last close
  int inits = 0, deinits = 0, preDeinits = 0, opensMade = 0, closes = 0, preCloses = 0;
  int ioControls = 0, reads = 0, writes = 0, powerUps = 0, powerDowns = 0;
  std::vector<std::wstring> initPaths;
  std::function<void()> onClose;  // run by close and pre-close, outside mutex
};

// The one fake the table's functions act on; reset by Reset().
Driver& State();
void Reset();
const devmgr::StreamDriver& Table();

}  // namespace fake
