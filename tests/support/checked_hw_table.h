// A checking table around the device's hardware table, as a lock validator
// checks a kernel driver: at every call each entry asserts the rules of
// driver/core/hw_entry_rules.h (the core locks the caller holds, and the
// device's intrLock and deviceLock; whether the call comes inside a dispatch;
// for an entry that must not block, that no wait or sleep of the platform
// happened inside it), then forwards to the entry it wraps.
//
// Linking the object library checked_hw_table_on installs it for the whole
// test binary: from then on the driver's binding hands every new port the
// checking table, and each breach fails the running test.
#pragma once

#include <string>
#include <vector>

#include "driver/core/hw_function_table.h"

namespace hwcheck {

// The checking table around `inner`, whose contexts are PortDevice objects;
// one inner table per process (the driver has one).
const HwFunctionTable* CheckedTable(const HwFunctionTable* inner);

// Breaches since the last take, oldest first. Each is also a test failure
// unless the test turned that off (a test of the checks themselves).
std::vector<std::string> TakeBreaches();
void SetFailOnBreach(bool fail);

// Calls the calling thread made through the checking table, so that a test
// can see it is in place.
unsigned long CheckedCalls();

}  // namespace hwcheck
