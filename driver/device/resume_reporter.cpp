/*
 * Runs a thread that sleeps on an event and answers a wake-up with a dispatch on the device; the
 * same event also ends it once stopRequested is set.
 */
#include "driver/device/resume_reporter.h"

#include "driver/device/port_device.h"
#include "platform/kernel.h"

ResumeReporter::ResumeReporter(PortDevice* device)
    : WorkerThread(true), device(device), wakeEvent(kernel::CreateEvent(FALSE, FALSE)) {
  // The base created the thread suspended. It is released here, once device and wakeEvent are set,
  // because RunLoop reads both.
  Resume();
}

ResumeReporter::~ResumeReporter() {
  stopRequested.store(1, std::memory_order_relaxed);
  Wake();
  WaitForExit(kResumeReporterExitWaitMs);
  if (wakeEvent != nullptr) kernel::CloseHandle(wakeEvent);
  // ~WorkerThread terminates the thread if it did not end in time.
}

DWORD ResumeReporter::RunLoop() {
  while (stopRequested.load(std::memory_order_relaxed) == 0) {
    if (wakeEvent == nullptr || device == nullptr) break;
    if (kernel::WaitForObject(wakeEvent, INFINITE) != WAIT_OBJECT_0) continue;
    if (stopRequested.load(std::memory_order_relaxed) != 0) break;
    device->PostInterrupts(0);
  }
  return 0;
}

BOOL ResumeReporter::Wake() {
  if (wakeEvent == nullptr) return FALSE;
  return kernel::SetEvent(wakeEvent);
}
