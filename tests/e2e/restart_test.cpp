// Starting and stopping the host again and again in one process keeps
// nothing: no descriptor, thread, platform resource or machine is left from
// a run, even one stopped with its ports open and a transfer running.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "platform/host/host_machine.h"
#include "platform/host/resources.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

int Entries(const char* folder) {
  int count = 0;
  if (DIR* dir = opendir(folder)) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes the program holds from the allocator, in every arena. The
// sanitizers' allocators answer 0 here: there the leak checker judges.
long long HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd);
}

struct Footprint {
  int fds;
  int threads;
  long resources;
  long residentKiB;
  long long heap;
};

Footprint Now() {
  return {Entries("/proc/self/fd"), Entries("/proc/self/task"), host::TotalLiveResources(), ResidentKiB(),
          HeapInUse()};
}

class Restart : public E2eTest {
 protected:
  // One run: both ports open, bytes moving both ways, stopped mid-transfer.
  void OneRun(const std::string& registry) {
    std::string error;
    system = tools::HostSystem::FromRegistryText(registry, &error);
    ASSERT_NE(system, nullptr) << error;
    HANDLE one = Open(1);
    HANDLE two = Open(2);
    for (HANDLE port : {one, two}) {
      ASSERT_TRUE(SetLine(port, {}));
      ASSERT_TRUE(SetTimeouts(port, 10, 0, 20, 0, 200));
    }
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> moved{0};
    auto pump = [&](HANDLE from, HANDLE to) {
      const std::vector<BYTE> chunk = Pattern(512, 3);
      std::vector<BYTE> in(512);
      while (!stop) {
        DWORD n = 0;
        WriteFile(from, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr);
        if (ReadFile(to, in.data(), static_cast<DWORD>(in.size()), &n, nullptr)) moved += n;
      }
    };
    std::thread forward(pump, one, two);
    std::thread backward(pump, two, one);
    EXPECT_TRUE(Eventually([&] { return moved.load() >= 1024; }, 10000));
    stop = true;
    forward.join();
    backward.join();
    system.reset();  // the handles are still open
  }
};

TEST_F(Restart, TwoHundredRunsLeaveNothingBehind) {
  const std::string registry = RegistryFor({{1, Device::Plain, Bus::Io, 1, Line::NullModem, Time::Unpaced, ""},
                                            {2, Device::SharedIsr, Bus::Io, 1, Line::NullModem, Time::Unpaced, ""}});
  constexpr int kWarmUp = 10;
  constexpr int kRuns = 200;
  for (int i = 0; i < kWarmUp; ++i) ASSERT_NO_FATAL_FAILURE(OneRun(registry));
  const Footprint before = Now();
  for (int i = 0; i < kRuns; ++i) ASSERT_NO_FATAL_FAILURE(OneRun(registry));
  const Footprint after = Now();
  EXPECT_EQ(after.fds, before.fds);
  // A thread of the run before may still be on its way out when counted
  // (joined, not yet gone from /proc): only growth that stays is a leak.
  int threads = after.threads;
  EXPECT_TRUE(Eventually([&] { return (threads = Now().threads) <= before.threads; }, 10000))
      << threads << " threads, " << before.threads << " before";
  EXPECT_EQ(after.resources, before.resources);
  EXPECT_LE(host::MachinesAlive(), 2);
  // A run keeps nothing on the heap: what the allocator and the last run's
  // departing threads still hold is a few kilobytes whatever the count, a
  // leak grows with every run.
  constexpr long long kHeapSlack = 64 * 1024;
  EXPECT_LE(after.heap - before.heap, kHeapSlack)
      << (after.heap - before.heap) / kRuns << " bytes a run on average";
  // Shown, not judged: the allocator's own caching moves it a little.
  RecordProperty("resident_kib_before", static_cast<int>(before.residentKiB));
  RecordProperty("resident_kib_after", static_cast<int>(after.residentKiB));
  std::printf("resident memory: %ld KiB after %d runs, %ld KiB after %d more; heap in use %lld bytes, then %lld\n",
              before.residentKiB, kWarmUp, after.residentKiB, kRuns, before.heap, after.heap);
}

}  // namespace
}  // namespace e2e
