// The receive ring's arithmetic: one byte kept free, runs that stop at the
// end of the storage, indexes that wrap, and a discard that clears only the
// stored bytes.
#include <gtest/gtest.h>

#include <vector>

#include "driver/core/rx_ring.h"

namespace {

constexpr DWORD kSize = 16;

struct RingCase {
  const char* name;
  DWORD read;   // where the consumer stands
  DWORD write;  // where the producer stands
  DWORD count;
  DWORD room;  // contiguous, for the producer
  DWORD data;  // contiguous, for the consumer
};

const RingCase kCases[] = {
    {"Empty", 0, 0, 0, kSize - 1, 0},
    {"EmptyInTheMiddle", 5, 5, 0, kSize - 5, 0},
    {"FullFromTheStart", 0, kSize - 1, kSize - 1, 0, kSize - 1},
    {"FullWrapped", 6, 5, kSize - 1, 0, kSize - 6},
    {"WriterAhead", 3, 10, 7, kSize - 10, 7},
    {"WriterBehind", 10, 3, kSize - 7, 6, kSize - 10},
    {"WriterAtTheEndReaderAtZero", 0, kSize - 1, kSize - 1, 0, kSize - 1},
};

class RxRingCaseTest : public ::testing::TestWithParam<RingCase> {};

// Brings a ring to the case's indexes through its own operations.
void PlaceAt(RxRing& ring, DWORD read, DWORD write) {
  const DWORD toRead = read;
  ring.CommitWrite(toRead);  // from 0: never wraps, as toRead < kSize
  ring.CommitRead(toRead);
  const DWORD ahead = write >= read ? write - read : kSize - read + write;
  DWORD left = ahead;
  while (left != 0) {
    const DWORD n = left < ring.ContiguousRoom() ? left : ring.ContiguousRoom();
    ASSERT_NE(n, 0u);
    ring.CommitWrite(n);
    left -= n;
  }
}

TEST_P(RxRingCaseTest, CountsAndContiguousRuns) {
  std::vector<BYTE> storage(kSize);
  RxRing ring;
  ring.Attach(storage.data(), kSize);
  PlaceAt(ring, GetParam().read, GetParam().write);
  EXPECT_EQ(ring.ReadIndex(), GetParam().read);
  EXPECT_EQ(ring.WriteIndex(), GetParam().write);
  EXPECT_EQ(ring.Count(), GetParam().count);
  EXPECT_EQ(ring.FreeBytes(), kSize - GetParam().count);
  EXPECT_EQ(ring.ContiguousRoom(), GetParam().room);
  EXPECT_EQ(ring.ContiguousData(), GetParam().data);
  EXPECT_EQ(ring.WritePosition(), storage.data() + GetParam().write);
  EXPECT_EQ(ring.ReadPosition(), storage.data() + GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(Indexes, RxRingCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

TEST(RxRing, IndexesWrapAtTheEndOfTheStorage) {
  std::vector<BYTE> storage(kSize);
  RxRing ring;
  ring.Attach(storage.data(), kSize);
  ring.CommitWrite(12);
  ring.CommitRead(12);
  ring.CommitWrite(ring.ContiguousRoom());
  EXPECT_EQ(ring.WriteIndex(), 0u);
  ring.CommitWrite(ring.ContiguousRoom());
  EXPECT_EQ(ring.WriteIndex(), 11u) << "one byte short of the reader";
  ring.CommitRead(ring.ContiguousData());
  EXPECT_EQ(ring.ReadIndex(), 0u);
  EXPECT_EQ(ring.Count(), 11u);
}

TEST(RxRing, DiscardClearsOnlyTheStoredBytes) {
  std::vector<BYTE> storage(kSize, 0xAA);
  RxRing ring;
  ring.Attach(storage.data(), kSize);
  ring.CommitWrite(12);
  ring.CommitRead(10);
  ring.CommitWrite(ring.ContiguousRoom());
  ring.CommitWrite(3);  // stored: 10..15 and 0..2
  ring.Discard();
  EXPECT_EQ(ring.Count(), 0u);
  EXPECT_EQ(ring.ReadIndex(), 3u);
  const std::vector<BYTE> want = {0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(storage, want);
}

}  // namespace
