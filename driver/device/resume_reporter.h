// The thread that reports a system resume to its device: each Wake lets it
// make one PostInterrupts(0) call, which reports the pending resume and runs
// the serial core's dispatch. Wakes that arrive while it is busy merge into
// one, since its event is auto-reset.
#pragma once

#include "driver/device/worker_thread.h"
#include "platform/types.h"

class PortDevice;

class ResumeReporter final : public WorkerThread {
 public:
  // Starts the thread at once, also when the event could not be created; the
  // thread then ends immediately and HasWakeEvent answers FALSE.
  explicit ResumeReporter(PortDevice* device);
  // Asks the loop to stop, wakes it, waits up to 1000 ms and terminates it if
  // it is still busy.
  ~ResumeReporter();

  DWORD RunLoop() override;
  BOOL Wake();
  BOOL HasWakeEvent() const { return wakeEvent != nullptr ? TRUE : FALSE; }

 private:
  PortDevice* device;  // not owned
  HANDLE wakeEvent;    // owned; auto-reset, set by Wake, waited on by the loop alone
};
