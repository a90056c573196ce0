/*
 * Plays the serial core towards a device: one path offers it bytes to send, the other takes its
 * pending interrupt bits and runs the matching steps until a take gives none. The paths meet in
 * ContinueTransmit, which Transmit calls for the first offer and DispatchInterrupts calls for the
 * rest. The transmit state sits under txLock and the records under mutex; where both are held,
 * txLock comes first.
 */
#include "tests/support/stand_in_core.h"

#include <chrono>

#include "driver/core/core_services.h"
#include "driver/core/hw_function_table.h"
#include "driver/device/port_device.h"

void PortContext::Transmit(const std::vector<BYTE>& bytes) {
  // The first offer under the same hold: a transmit step of the interrupt
  // thread cannot take the new bytes before it.
  std::lock_guard<PlatformLock> hold(txLock);
  txBytes = bytes;
  txDone = 0;
  // Takes txLock a second time on this thread, which works because that lock is recursive.
  ContinueTransmit();
}

void PortContext::ContinueTransmit() {
  // Logged under txLock: a step that takes bytes after another logs after
  // it, so the log's order is the order the bytes were taken in.
  std::lock_guard<PlatformLock> hold(txLock);
  DWORD count = static_cast<DWORD>(txBytes.size() - txDone);
  // count goes in as the bytes left and comes back as the bytes taken: of 100 bytes with 16 taken,
  // the next offer starts at offset 16 with 84. With nothing left the device is still called, with
  // null and 0.
  device->FillTransmitter(count != 0 ? txBytes.data() + txDone : nullptr, &count);
  txDone += count;
  fillCounts.push_back(count);
  std::lock_guard<std::mutex> lock(mutex);
  log.push_back("tx:" + std::to_string(count));
  changed.notify_all();
}

bool PortContext::Await(const std::function<bool()>& condition, int boundMs) {
  std::unique_lock<std::mutex> lock(mutex);
  // The condition runs with mutex held, so it must read the fields directly: Log() or Events() in
  // it would lock mutex again and hang.
  return changed.wait_for(lock, std::chrono::milliseconds(boundMs), condition);
}

std::vector<std::string> PortContext::Log() {
  std::lock_guard<std::mutex> lock(mutex);
  return log;
}

std::vector<BYTE> PortContext::Received() {
  std::lock_guard<std::mutex> lock(mutex);
  return received;
}

DWORD PortContext::Events() {
  std::lock_guard<std::mutex> lock(mutex);
  return events;
}

std::vector<DWORD> PortContext::TakenBits() {
  std::lock_guard<std::mutex> lock(mutex);
  return takenBits;
}

int PortContext::Dispatches() {
  std::lock_guard<std::mutex> lock(mutex);
  return dispatches;
}

std::size_t PortContext::TxDone() {
  std::lock_guard<PlatformLock> hold(txLock);
  return txDone;
}

void DispatchInterrupts(PortContext* port) {
  PortDevice* device = port->device;
  if (device == nullptr) return;
  if (port->duringDispatch) port->duringDispatch();
  DWORD bits = device->TakePendingInterrupts();
  {
    std::lock_guard<std::mutex> lock(port->mutex);
    ++port->dispatches;
    port->takenBits.push_back(bits);
    port->log.push_back("bits:" + std::to_string(bits));
  }
  std::vector<BYTE> buffer(port->drainLimit);
  while (bits != 0) {
    if ((bits & IrqRx) != 0) {
      DWORD count = port->drainLimit;
      device->DrainReceiver(buffer.data(), &count);
      // Locked only after the device call returns: a RaiseCommEvents from inside that call takes
      // the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(port->mutex);
      port->received.insert(port->received.end(), buffer.begin(), buffer.begin() + count);
      port->log.push_back("rx:" + std::string(buffer.begin(), buffer.begin() + count));
    }
    if ((bits & IrqTx) != 0) port->ContinueTransmit();
    if ((bits & IrqModem) != 0) {
      device->HandleModemChange();
      std::lock_guard<std::mutex> lock(port->mutex);
      port->log.push_back("modem");
    }
    if ((bits & IrqLine) != 0) {
      device->HandleLineStatus();
      std::lock_guard<std::mutex> lock(port->mutex);
      port->log.push_back("line");
    }
    // Picks up bits that arose while the steps above ran, so they are served in this dispatch.
    bits = device->TakePendingInterrupts();
    if (bits != 0) {
      std::lock_guard<std::mutex> lock(port->mutex);
      port->takenBits.push_back(bits);
    }
  }
  port->changed.notify_all();
}

void RaiseCommEvents(PortContext* port, DWORD events) {
  std::lock_guard<std::mutex> lock(port->mutex);
  port->events |= events;
  port->eventLog.push_back(events);
  port->changed.notify_all();
}
