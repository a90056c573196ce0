// The example registry files build the machines they describe, and their
// ports move data.
#include <string>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

using Examples = E2eTest;

// Checks that the file gives COM1 the plain device and COM2 the one with an interrupt handler,
// then sends different data both ways at once.
TEST_F(Examples, TwoPortPc) {
  std::string error;
  system = tools::HostSystem::FromRegistryFile(std::string(kExamplesDir) + "/pc-two-ports.reg", &error);
  ASSERT_NE(system, nullptr) << error;
  EXPECT_FALSE(system->UsesInterruptHandler("COM1"));
  EXPECT_TRUE(system->UsesInterruptHandler("COM2"));
  HANDLE com1 = Open(1);
  HANDLE com2 = Open(2);
  for (HANDLE end : {com1, com2}) {
    ASSERT_TRUE(SetLine(end, {kPacedBaud}));
    ASSERT_TRUE(SetTimeouts(end, 200, 0, 500));
  }
  // Pattern repeats its bytes for the same length and seed, so the expected data can be made again
  // below. Seeds 1 and 2 keep the directions distinguishable.
  Exchange got = Transfer(com1, com2, Pattern(40, 1), Pattern(40, 2));
  EXPECT_TRUE(SameBytes(got.forward, Pattern(40, 1)));
  EXPECT_TRUE(SameBytes(got.backward, Pattern(40, 2)));
  EXPECT_TRUE(CloseHandle(com1));
  EXPECT_TRUE(CloseHandle(com2));
}

TEST_F(Examples, BoardWithAMemoryMappedUart) {
  std::string error;
  system = tools::HostSystem::FromRegistryFile(std::string(kExamplesDir) + "/board-mmio.reg", &error);
  ASSERT_NE(system, nullptr) << error;
  // ASSERT rather than EXPECT, since the next lines index the first port.
  ASSERT_EQ(system->Ports().size(), 1u);
  EXPECT_EQ(system->Ports()[0].bus, tools::BusKind::Memory);
  EXPECT_EQ(system->Ports()[0].stride, 4u);
  HANDLE port = Open(1);
  ASSERT_TRUE(SetLine(port, {}));
  ASSERT_TRUE(SetTimeouts(port, 100, 0, 300));
  const std::vector<BYTE> bytes = Pattern(1000, 3);
  // The port is both ends, and the empty backward data leaves a single reader on it.
  Exchange got = Transfer(port, port, bytes, {});
  EXPECT_TRUE(SameBytes(got.forward, bytes));
  EXPECT_TRUE(CloseHandle(port));
}

}  // namespace
}  // namespace e2e
