#include "platform/host/host_machine.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace host {
namespace {

// The machine replaced last stays valid until the next replacement, so a
// raw pointer read without a lock, or a handle left from the run before,
// does not dangle; the one before it is freed, so that restarts in one
// process keep nothing.
std::mutex installLock;
machine::Machine* retired = nullptr;  // guarded by installLock
std::atomic<int> alive{0};

machine::Machine* NewMachine() {
  alive.fetch_add(1);
  return new machine::Machine;
}

}  // namespace

namespace detail {

machine::Machine& MakeFirstMachine() {
  std::lock_guard<std::mutex> hold(installLock);
  machine::Machine* found = currentMachine.load(std::memory_order_acquire);
  if (found == nullptr) {
    found = NewMachine();
    currentMachine.store(found, std::memory_order_release);
  }
  return *found;
}

}  // namespace detail

machine::Machine& InstallFreshMachine() {
  machine::Machine* fresh = NewMachine();
  machine::Machine* old;
  machine::Machine* released;
  {
    std::lock_guard<std::mutex> hold(installLock);
    old = detail::currentMachine.exchange(fresh, std::memory_order_acq_rel);
    released = retired;
    retired = old;
  }
  if (old != nullptr) old->Interrupts().Shutdown();
  if (released != nullptr) {
    delete released;
    alive.fetch_sub(1);
  }
  return *fresh;
}

int MachinesAlive() { return alive.load(); }

}  // namespace host
