/*
 * Checks that the kernel copy routines report bad memory by returning false, and that opening and
 * closing a caller buffer keeps the live count right. The fixture maps real pages with different
 * protection, so the copies meet genuine faults and the process has to survive them. In
 * AddressSanitizer builds a further test expects the opposite for freed memory: the process must
 * die with a report.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "platform/host/resources.h"
#include "platform/kernel.h"

namespace {

constexpr std::size_t kPage = 4096;

// Three pages: readable-writable, read-only, and one with no access at all
// (then unmapped by tests that want a hole).
class CallerMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    void* area = mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    pages_ = static_cast<unsigned char*>(area);
    // Filled before mprotect, because afterwards a write to the second page would fault. The 0xAA
    // lets tests see that the read-only page is readable and unchanged.
    std::memset(pages_, 0xAA, 2 * kPage);
    ASSERT_EQ(mprotect(readOnly(), kPage, PROT_READ), 0);
    ASSERT_EQ(munmap(hole(), kPage), 0);
  }
  // Covers two pages only: SetUp has already unmapped the third, and its addresses may belong to
  // another mapping by now.
  void TearDown() override { munmap(pages_, 2 * kPage); }

  unsigned char* writable() { return pages_; }
  unsigned char* readOnly() { return pages_ + kPage; }
  unsigned char* hole() { return pages_ + 2 * kPage; }

 private:
  unsigned char* pages_ = nullptr;
};

TEST_F(CallerMemory, GoodCopiesMoveTheBytes) {
  const char source[] = "caller bytes";
  ASSERT_TRUE(kernel::CopyToCallerBuffer(writable(), source, sizeof source));
  EXPECT_STREQ(reinterpret_cast<char*>(writable()), source);

  char target[sizeof source] = {};
  ASSERT_TRUE(kernel::GuardedRead(target, writable(), sizeof source));
  EXPECT_STREQ(target, source);
  ASSERT_TRUE(kernel::GuardedRead(target, readOnly(), 4));
  EXPECT_EQ(static_cast<unsigned char>(target[0]), 0xAA);

  ASSERT_TRUE(kernel::GuardedWrite(writable() + 100, "xy", 2));
  EXPECT_EQ(writable()[100], 'x');
  EXPECT_TRUE(kernel::CopyToCallerBuffer(nullptr, source, 0)) << "nothing to copy";
}

TEST_F(CallerMemory, WritesToReadOnlyOrUnmappedMemoryFailAndTheProcessGoesOn) {
  const unsigned char source[16] = {1, 2, 3};
  for (unsigned char* bad : {readOnly(), hole(), static_cast<unsigned char*>(nullptr)}) {
    EXPECT_FALSE(kernel::CopyToCallerBuffer(bad, source, sizeof source));
    EXPECT_FALSE(kernel::GuardedWrite(bad, source, sizeof source));
  }
  EXPECT_EQ(readOnly()[0], 0xAA);
}

TEST_F(CallerMemory, ReadsFromUnmappedMemoryFail) {
  unsigned char target[16] = {};
  EXPECT_FALSE(kernel::GuardedRead(target, hole(), sizeof target));
  EXPECT_FALSE(kernel::GuardedRead(target, nullptr, sizeof target));
  // The driver's own side may be the bad one too.
  EXPECT_FALSE(kernel::GuardedRead(readOnly(), writable(), 16));
}

TEST_F(CallerMemory, ACopyRunningIntoABadPageFails) {
  const unsigned char source[16] = {};
  unsigned char target[16] = {};
  // Starts 8 bytes before the page boundary, so the first half of the 16 bytes is writable and the
  // second is not. The read below crosses from the read-only page into the hole in the same way.
  EXPECT_FALSE(kernel::GuardedWrite(readOnly() - 8, source, sizeof source));
  EXPECT_FALSE(kernel::GuardedRead(target, hole() - 8, sizeof target));
}

TEST(CallerBuffer, OpensTheCallersPointerAndCountsIt) {
  // The count may already be above zero, so the checks compare against this reading rather than
  // fixed numbers.
  const long before = host::LiveResources(host::ResourceKind::CallerBuffer);
  unsigned char buffer[8] = {};
  void* opened = kernel::OpenCallerBuffer(buffer, sizeof buffer, 4);
  ASSERT_EQ(opened, buffer);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::CallerBuffer), before + 1);
  EXPECT_TRUE(kernel::CloseCallerBuffer(opened, buffer, sizeof buffer));
  EXPECT_EQ(host::LiveResources(host::ResourceKind::CallerBuffer), before);

  EXPECT_EQ(kernel::OpenCallerBuffer(nullptr, 8, 4), nullptr);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::CallerBuffer), before);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
namespace {

// Freed memory is still mapped, so the copy alone would succeed quietly.
TEST(CallerMemorySanitized, CopyIntoFreedMemoryIsReportedByTheAddressSanitizer) {
  // This style runs the death test in a freshly started copy of the test program rather than
  // carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* freed = new unsigned char[64];
        delete[] freed;
        const unsigned char source[8] = {};
        kernel::CopyToCallerBuffer(freed, source, sizeof source);
      },
      "use-after-free");
}

}  // namespace
#endif
