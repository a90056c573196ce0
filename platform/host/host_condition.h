// A condition variable for the host's own services (the device manager)
// whose waits the machine sees: std::condition_variable's lower-case calls
// and wait_for, but a fiber of the machine thread parks instead of stopping
// that thread, and the virtual clock counts a waiting thread as waiting.
#pragma once

#include "machine/clock.h"

namespace host {

using Condition = machine::ClockCondition;

}  // namespace host
