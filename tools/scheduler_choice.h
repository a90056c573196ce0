// Which scheduler runs the machine's threads: the command line's choice
// (comhost --scheduler) over the registry's ("Scheduler" under Host), over
// the default (COMPORT_SCHEDULER, else fibers).
#pragma once

#include <string>

#include "machine/fibers.h"

namespace tools {

void ChooseSchedulerOnCommandLine(machine::SchedulerMode mode);
// Applies the registry's choice unless the command line made one; false
// with *error for a value that names no scheduler.
bool ApplySchedulerFromRegistry(std::string* error);

}  // namespace tools
