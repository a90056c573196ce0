// The access recorder counts every access exactly, from any number of
// threads, for any address of either space, and traces only while asked.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "machine/access_recorder.h"

namespace {

using machine::AccessRecorder;
using machine::BusAccess;
using machine::BusSpace;

// Each thread visits each address once per round in both spaces, and the counts are read only
// after the joins, so the expected numbers are exact.
TEST(AccessRecorder, CountsExactlyFromManyThreadsAcrossMoreAddressesThanItsTable) {
  AccessRecorder recorder;
  constexpr int kThreads = 4;
  constexpr std::uint64_t kAddresses = 3000;  // beyond the lock-free table
  constexpr int kRounds = 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&recorder, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (std::uint64_t address = 0; address < kAddresses; ++address) {
          // The parity of address + t picks write or read: at address 0 threads 0 and 2 write
          // while 1 and 3 read, which makes 6 writes and 6 reads after three rounds. An odd
          // address swaps the roles, with the same sums.
          recorder.Record(BusAccess{BusSpace::Io, address, 0, (address + t) % 2 == 0});
          recorder.Record(BusAccess{BusSpace::Memory, 0xFED00000 + address, 0, false});
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::uint64_t address = 0; address < kAddresses; ++address) {
    const auto io = recorder.CountsAt(BusSpace::Io, address);
    ASSERT_EQ(io.reads + io.writes, std::uint64_t{kThreads * kRounds}) << address;
    ASSERT_EQ(io.writes, std::uint64_t{kThreads / 2 * kRounds}) << address;
    ASSERT_EQ(recorder.CountsAt(BusSpace::Memory, 0xFED00000 + address).reads, std::uint64_t{kThreads * kRounds});
  }
  // 3000 addresses times 4 threads times 3 rounds is 36000 accesses in each space.
  EXPECT_EQ(recorder.TotalCounts(BusSpace::Io).reads + recorder.TotalCounts(BusSpace::Io).writes,
            kAddresses * kThreads * kRounds);
  EXPECT_EQ(recorder.TotalCounts(BusSpace::Memory).reads, kAddresses * kThreads * kRounds);
  EXPECT_EQ(recorder.CountsAt(BusSpace::Memory, 5).reads, 0u);  // the spaces stay apart

  recorder.ResetCounts();
  EXPECT_EQ(recorder.CountsAt(BusSpace::Io, 7).reads + recorder.CountsAt(BusSpace::Io, 7).writes, 0u);
  EXPECT_EQ(recorder.TotalCounts(BusSpace::Memory).reads, 0u);
}

// The two addresses differ only in the highest bit, so a recorder that dropped that bit would
// count both in one place.
TEST(AccessRecorder, CountsTheTopOfTheMemorySpace) {
  AccessRecorder recorder;
  const std::uint64_t top = ~std::uint64_t{0};
  recorder.Record(BusAccess{BusSpace::Memory, top, 1, true});
  recorder.Record(BusAccess{BusSpace::Memory, top >> 1, 1, false});
  EXPECT_EQ(recorder.CountsAt(BusSpace::Memory, top).writes, 1u);
  EXPECT_EQ(recorder.CountsAt(BusSpace::Memory, top >> 1).reads, 1u);
  EXPECT_EQ(recorder.TotalCounts(BusSpace::Memory).reads + recorder.TotalCounts(BusSpace::Memory).writes, 2u);
}

TEST(AccessRecorder, TracesOnlyBetweenStartAndStop) {
  AccessRecorder recorder;
  recorder.Record(BusAccess{BusSpace::Io, 0x3F8, 1, true});
  recorder.StartTrace();
  recorder.Record(BusAccess{BusSpace::Io, 0x3F9, 2, false});
  recorder.Record(BusAccess{BusSpace::Memory, 0x3F9, 3, true});
  // Looking at the trace does not end it: StopTrace below still returns both entries.
  EXPECT_EQ(recorder.TraceSoFar().size(), 2u);
  // StopTrace hands the entries over and ends tracing, so the 0x3FA write is missing from the
  // result and a second stop returns nothing.
  const std::vector<BusAccess> trace = recorder.StopTrace();
  recorder.Record(BusAccess{BusSpace::Io, 0x3FA, 4, true});
  EXPECT_EQ(trace, (std::vector<BusAccess>{machine::IoRead(0x3F9, 2), machine::MemWrite(0x3F9, 3)}));
  EXPECT_TRUE(recorder.StopTrace().empty());
  EXPECT_EQ(recorder.CountsAt(BusSpace::Io, 0x3FA).writes, 1u);  // counted, not traced
}

}  // namespace
