// Linked as an object into a test binary: from the first COM_Init on, the
// binding hands every port the binary's driver makes the checking table.
#include "driver/binding/hw_binding.h"
#include "tests/support/checked_hw_table.h"

namespace {

[[maybe_unused]] const bool kInstalled = (SetHwTableWrapper(hwcheck::CheckedTable), true);

}  // namespace
