/*
 * Creates one resource of each listed kind through the kernel calls and checks that the host's
 * live counters rise, and fall back once it is released. The table pairs every creating call with
 * its matching release, so one test body can run over them all. Failure injection and the registry
 * live outside the test object, so the fixture fills the registry before a test and clears the
 * injection after it. Counts are compared with a value taken beforehand, not with zero.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kernel_test_support.h"
#include "platform/host/registry.h"
#include "platform/host/resources.h"

namespace {

using host::ResourceKind;

// One creator of a kind: creates (null when refused) and releases what it made.
struct Creator {
  const char* name;
  ResourceKind kind;
  std::function<void*()> create;
  std::function<void(void*)> release;
};

DWORD ReturnAtOnce(void*) { return 0; }

// Two entries share the kind Key, so a test that looks at one kind has to release what one creator
// made before it turns to the next.
std::vector<Creator> Creators() {
  return {
      {"AllocateZeroedMemory", ResourceKind::Memory, [] { return kernel::AllocateZeroedMemory(16); },
       [](void* p) { kernel::FreeMemory(p); }},
      {"AllocateObjectStorage", ResourceKind::Object, [] { return kernel::AllocateObjectStorage(16); },
       [](void* p) { kernel::FreeObjectStorage(p); }},
      {"CreateEvent", ResourceKind::Event, [] { return kernel::CreateEvent(FALSE, FALSE); },
       [](void* h) { kernel::CloseHandle(h); }},
      {"CreateThread", ResourceKind::Thread, [] { return kernel::CreateThread(ReturnAtOnce, nullptr, 0); },
       [](void* h) {
         // A thread stays counted while it runs, even with its handle closed, so its end is
         // awaited before the close.
         kernel::WaitForObject(h, kernel_test::kHangBoundMs);
         kernel::CloseHandle(h);
       }},
      {"OpenRegistryKey", ResourceKind::Key,
       [] {
         // The key comes back through the out parameter; starting from null makes a refused open
         // look like any other refused creation.
         HKEY key = nullptr;
         kernel::OpenRegistryKey(HKEY_LOCAL_MACHINE, L"Drivers\\BuiltIn\\Serial1", 0, 0, &key);
         return key;
       },
       [](void* k) { kernel::CloseRegistryKey(k); }},
      {"OpenDeviceKey", ResourceKind::Key, [] { return kernel::OpenDeviceKey(L"Drivers\\Active\\01"); },
       [](void* k) { kernel::CloseRegistryKey(k); }},
      {"AllocateUncachedMemory", ResourceKind::UncachedMemory, [] { return kernel::AllocateUncachedMemory(100); },
       [](void* p) { kernel::ReleaseUncachedMemory(p); }},
      {"OpenCallerBuffer", ResourceKind::CallerBuffer,
       [] {
         // Static, because the opened buffer is still in use after this function returns, until
         // the release closes it.
         static unsigned char buffer[4];
         return kernel::OpenCallerBuffer(buffer, sizeof buffer, 4);
       },
       [](void* p) { kernel::CloseCallerBuffer(p, p, 4); }},
  };
}

class ResourceCounting : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ClearRegistry();
    host::SetRegistryString("Drivers\\Active\\01", "Key", "Drivers\\BuiltIn\\Serial1");
    host::CreateRegistryKey("Drivers\\BuiltIn\\Serial1");
  }
  void TearDown() override { host::ClearFailureInjection(); }
};

TEST_F(ResourceCounting, OnlyTheNthCreationOfTheKindFails) {
  for (const Creator& creator : Creators()) {
    SCOPED_TRACE(creator.name);
    const long before = host::LiveResources(creator.kind);
    // Counting starts here: with 2, the first creation passes, the second gives null and the third
    // passes again, leaving two more alive than before.
    host::FailNthCreation(creator.kind, 2);
    void* first = creator.create();
    void* second = creator.create();
    void* third = creator.create();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(host::LiveResources(creator.kind), before + 2);
    creator.release(first);
    creator.release(third);
    EXPECT_TRUE(kernel_test::WaitUntil([&] { return host::LiveResources(creator.kind) == before; }));
  }
}

TEST_F(ResourceCounting, FailureOfOneKindLeavesTheOthersAlone) {
  // The memory allocation below must not use up this failure; it waits for the next event and is
  // spent by it.
  host::FailNthCreation(ResourceKind::Event, 1);
  void* memory = kernel::AllocateZeroedMemory(8);
  EXPECT_NE(memory, nullptr);
  kernel::FreeMemory(memory);
  EXPECT_EQ(kernel::CreateEvent(FALSE, FALSE), nullptr);
  HANDLE event = kernel::CreateEvent(FALSE, FALSE);
  EXPECT_NE(event, nullptr);
  kernel::CloseHandle(event);
}

TEST_F(ResourceCounting, ClearedInjectionFailsNothing) {
  host::FailNthCreation(ResourceKind::Memory, 1);
  host::ClearFailureInjection();
  void* memory = kernel::AllocateZeroedMemory(8);
  EXPECT_NE(memory, nullptr);
  kernel::FreeMemory(memory);
}

TEST_F(ResourceCounting, EveryCounterIsBackWhereItWasAfterATeardown) {
  const long before = host::TotalLiveResources();
  // Holds pointers into creators, which must therefore outlive this vector and stay unchanged.
  std::vector<std::pair<const Creator*, void*>> made;
  const std::vector<Creator> creators = Creators();
  for (const Creator& creator : creators) made.emplace_back(&creator, creator.create());
  kernel::Lock lock;
  kernel::InitialiseLock(&lock);
  // The extra one is the lock, which is counted too: eight creators and a lock give before + 9.
  EXPECT_EQ(host::TotalLiveResources(), before + static_cast<long>(creators.size()) + 1);

  kernel::DeleteLock(&lock);
  for (auto& entry : made) entry.first->release(entry.second);
  EXPECT_TRUE(kernel_test::WaitUntil([&] { return host::TotalLiveResources() == before; }));
  // A total can balance while one kind went below zero, so the kinds are also looked at one by
  // one.
  for (int kind = 0; kind < static_cast<int>(ResourceKind::kCount); ++kind) {
    EXPECT_GE(host::LiveResources(static_cast<ResourceKind>(kind)), 0)
        << host::ResourceKindName(static_cast<ResourceKind>(kind));
  }
}

}  // namespace
