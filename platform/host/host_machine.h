// The emulated machine that the host platform's kernel and device-kit
// services reach. Tests and the device manager install a fresh machine,
// populate it (attach devices, map system interrupts) and then run drivers.
#pragma once

#include "machine/machine.h"

namespace host {

// The current machine; an empty one is made on first use.
machine::Machine& CurrentMachine();

// Replaces the current machine with an empty one and answers it. The old
// machine's interrupt thread is stopped, but the machine itself stays valid
// until the process ends, so that handles still pointing at it never dangle.
// Call it with no driver running and not at interrupt time.
machine::Machine& InstallFreshMachine();

}  // namespace host
