// Runs a test binary's kernel-service tests on the machine's virtual clock.
#include <gtest/gtest.h>

#include "machine/clock.h"

namespace {

class VirtualTime : public ::testing::Environment {
 public:
  void SetUp() override { machine::SetClockMode(machine::ClockMode::kVirtual); }
};

const ::testing::Environment* const kVirtualTime = ::testing::AddGlobalTestEnvironment(new VirtualTime);

}  // namespace
