/*
 * Lets the command line and the registry each choose the scheduler mode, with a shared atomic flag
 * that makes the command line's choice win when the registry is read after it.
 */
#include "tools/scheduler_choice.h"

#include <atomic>

#include "platform/host/registry.h"

namespace tools {
namespace {

constexpr char kHostKey[] = "Host";
std::atomic<bool> chosenOnCommandLine{false};

}  // namespace

void ChooseSchedulerOnCommandLine(machine::SchedulerMode mode) {
  machine::SetSchedulerMode(mode);
  chosenOnCommandLine.store(true);
}

bool ApplySchedulerFromRegistry(std::string* error) {
  const std::optional<std::string> value = host::ReadRegistryString(kHostKey, "Scheduler");
  if (!value) return true;
  machine::SchedulerMode mode;
  if (!machine::ParseSchedulerMode(*value, &mode)) {
    *error = std::string(kHostKey) + ": \"Scheduler\" must be \"fibers\" or \"threads\", not \"" + *value + "\"";
    return false;
  }
  // A bad registry value is refused above even when the command line has chosen.
  if (!chosenOnCommandLine.load()) machine::SetSchedulerMode(mode);
  return true;
}

}  // namespace tools
