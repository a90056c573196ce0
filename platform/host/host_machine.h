// The emulated machine that the host platform's kernel and device-kit
// services reach. Tests and the device manager install a fresh machine,
// populate it (attach devices, map system interrupts) and then run drivers.
#pragma once

#include <atomic>

#include "machine/machine.h"

namespace host {

namespace detail {
// The machine replaced last (null until first use): read at every register
// access, so its reading is inline.
inline std::atomic<machine::Machine*> currentMachine{nullptr};
machine::Machine& MakeFirstMachine();
}  // namespace detail

// The current machine; an empty one is made on first use.
inline machine::Machine& CurrentMachine() {
  if (machine::Machine* found = detail::currentMachine.load(std::memory_order_acquire)) return *found;
  return detail::MakeFirstMachine();
}

// Replaces the current machine with an empty one and answers it. The old
// machine's interrupt thread is stopped, but the machine itself stays valid
// until the next replacement, so that handles still pointing at it do not
// dangle; the one retired before it is freed. Call it with no driver
// running and not at interrupt time.
machine::Machine& InstallFreshMachine();

// Machines made and not yet freed: the current one and at most one retired.
int MachinesAlive();

}  // namespace host
