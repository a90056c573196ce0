/*
 * Plays both ends of a serial dispatch for the tests. DispatchInterrupts takes pending bits from
 * the device and serves each source until none are left, while Transmit and ContinueTransmit hand
 * over bytes under txLock. Results collect in the PortContext under mutex, and changed wakes a
 * test blocked in AwaitCondition.
 */
#include "tests/uart16550/stand_in_core.h"

#include <chrono>

#include "driver/core/core_services.h"
#include "driver/core/hw_function_table.h"
#include "driver/device/port_device.h"

void PortContext::ContinueTransmit() {
  std::lock_guard<std::recursive_mutex> hold(txLock);
  DWORD count = static_cast<DWORD>(txBytes.size() - txDone);
  if (count != 0) {
    device->FillTransmitter(txBytes.data() + txDone, &count);
    txDone += count;
  } else {
    // A zero count with a null pointer tells the device that nothing is left to send.
    device->FillTransmitter(nullptr, &count);
  }
  fillCounts.push_back(count);
  changed.notify_all();
}

void PortContext::Transmit(const std::vector<BYTE>& bytes) {
  {
    std::lock_guard<std::recursive_mutex> hold(txLock);
    txBytes = bytes;
    txDone = 0;
  }
  // The lock is free for a moment here, so an IrqTx on another thread may send the first part;
  // this call then goes on from the txDone it left.
  ContinueTransmit();
}

bool PortContext::AwaitCondition(const std::function<bool()>& condition, int boundMs) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, std::chrono::milliseconds(boundMs), condition);
}

std::vector<BYTE> PortContext::Received() {
  std::lock_guard<std::mutex> lock(mutex);
  return received;
}

DWORD PortContext::EventsRaised() {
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

void DispatchInterrupts(PortContext* port) {
  PortDevice* device = port->device;
  if (device == nullptr) return;
  if (port->duringDispatch) port->duringDispatch();
  // The first take is recorded even when it is 0; later takes are recorded only when they hold
  // bits.
  DWORD bits = device->TakePendingInterrupts();
  {
    std::lock_guard<std::mutex> lock(port->mutex);
    ++port->dispatches;
    port->takenBits.push_back(bits);
  }
  while (bits != 0) {
    if ((bits & IrqRx) != 0) {
      BYTE buffer[64];
      DWORD count = sizeof buffer;
      device->DrainReceiver(buffer, &count);
      // Locked only after the drain, because a RaiseCommEvents call from inside it needs this same
      // non-recursive mutex.
      std::lock_guard<std::mutex> lock(port->mutex);
      port->received.insert(port->received.end(), buffer, buffer + count);
    }
    if ((bits & IrqTx) != 0) port->ContinueTransmit();
    if ((bits & IrqModem) != 0) device->HandleModemChange();
    if ((bits & IrqLine) != 0) device->HandleLineStatus();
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
