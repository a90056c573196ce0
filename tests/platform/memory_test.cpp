/*
 * Checks heap blocks, objects and uncached pages against the host's live-resource counters. Each
 * test notes the counter first and compares differences, so whatever the process already holds
 * does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/host/resources.h"
#include "platform/kernel.h"

namespace {

TEST(Memory, ZeroedBlocksAreZeroFilledAndCounted) {
  const long before = host::LiveResources(host::ResourceKind::Memory);
  auto* block = static_cast<unsigned char*>(kernel::AllocateZeroedMemory(4096));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0) << i;
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Memory), before + 1);
  kernel::FreeMemory(block);
  // Freeing null must leave the counter alone; a decrement here would put it one below the
  // starting value.
  kernel::FreeMemory(nullptr);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Memory), before);
}

TEST(Memory, ObjectsAreBuiltInCountedStorage) {
  struct Sample {
    explicit Sample(int v) : value(v) {}
    int value;
  };
  const long before = host::LiveResources(host::ResourceKind::Object);
  Sample* sample = kernel::NewObject<Sample>(5);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->value, 5);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Object), before + 1);
  kernel::DeleteObject(sample);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Object), before);
}

TEST(UncachedMemory, IsPageAlignedZeroFilledAndReleasedOnce) {
  EXPECT_EQ(kernel::GetPageSize(), 4096u);
  const long before = host::LiveResources(host::ResourceKind::UncachedMemory);
  // 5000 bytes take two pages of 4096, so 8192 bytes are usable and the last valid index is 8191.
  auto* block = static_cast<unsigned char*>(kernel::AllocateUncachedMemory(5000));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 4096, 0u);
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(block[i], 0) << i;  // rounded up to whole pages
  block[8191] = 1;
  EXPECT_EQ(host::LiveResources(host::ResourceKind::UncachedMemory), before + 1);
  EXPECT_TRUE(kernel::ReleaseUncachedMemory(block));
  // Releasing the same address again answers false and must not lower the counter a second time.
  EXPECT_FALSE(kernel::ReleaseUncachedMemory(block));
  EXPECT_FALSE(kernel::ReleaseUncachedMemory(nullptr));
  EXPECT_EQ(host::LiveResources(host::ResourceKind::UncachedMemory), before);
  EXPECT_EQ(kernel::AllocateUncachedMemory(0), nullptr);
}

}  // namespace
