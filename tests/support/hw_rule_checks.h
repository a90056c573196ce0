// The checks of the hardware table's rules (driver/core/hw_entry_rules.h)
// shared by the core's fake hardware and the checking table around the
// device's: which of a port's locks the calling thread holds, and what a call
// holding them breaks.
#pragma once

#include <string>
#include <vector>

#include "driver/core/hw_entry_rules.h"

struct PortContext;

namespace hwcheck {

// The core locks of the port (HwLockBit) the calling thread holds now.
unsigned CoreLocksHeld(PortContext* port);

// Empty when an entry may be called holding `held` (HwLockBit); otherwise one
// line naming the entry, the context and the locks wrongly held or missing.
std::string LockBreach(HwEntry entry, unsigned held);

// Calls every entry of the table with a null context (HwCreate with a null
// binding) and answers one line per entry whose answer is not its rule's.
std::vector<std::string> NullAnswerMismatches(const HwFunctionTable& table);

// The names of the locks in `bits`, comma separated.
std::string LockNames(unsigned bits);

}  // namespace hwcheck
