#include "platform/host/host_machine.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace host {
namespace {

// Machines are never freed (retired ones stay reachable here), so a raw
// pointer read without a lock is always valid.
std::mutex installLock;
std::atomic<machine::Machine*> current{nullptr};
std::vector<machine::Machine*>* retired = new std::vector<machine::Machine*>;  // guarded by installLock

}  // namespace

machine::Machine& CurrentMachine() {
  machine::Machine* found = current.load(std::memory_order_acquire);
  if (found != nullptr) return *found;
  std::lock_guard<std::mutex> hold(installLock);
  found = current.load(std::memory_order_acquire);
  if (found == nullptr) {
    found = new machine::Machine;
    current.store(found, std::memory_order_release);
  }
  return *found;
}

machine::Machine& InstallFreshMachine() {
  machine::Machine* fresh = new machine::Machine;
  machine::Machine* old;
  {
    std::lock_guard<std::mutex> hold(installLock);
    old = current.exchange(fresh, std::memory_order_acq_rel);
    if (old != nullptr) retired->push_back(old);
  }
  if (old != nullptr) old->Interrupts().Shutdown();
  return *fresh;
}

}  // namespace host
