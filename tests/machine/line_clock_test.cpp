// The line's own time: it stands still at a hold, moves on from where it
// stood, catches up, never goes back, and does not lose characters to a
// handler that the host runs late.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/uart16550/cable.h"
#include "machine/uart16550/line_clock.h"
#include "tests/machine/uart_service.h"
#include "tests/machine/uart_test_support.h"

namespace machine::uart16550::test {
namespace {

using std::chrono::milliseconds;
using HostClock = std::chrono::steady_clock;

// Busy-waits instead of sleeping, since a sleep may overrun by however long the scheduler takes to
// wake the thread.
void SpinFor(Duration span) {
  const auto until = HostClock::now() + span;
  while (HostClock::now() < until) {
  }
}

// Reads the line for `span` of host time; true when every reading was `at`.
bool StandsAt(const LineClock& clock, TimePoint at, Duration span) {
  const auto until = HostClock::now() + span;
  // One differing reading clears this for good, yet the loop runs to its end. A call therefore
  // takes at least `span` of host time whatever it finds, and callers use that to give a hold a
  // known minimum length.
  bool still = true;
  while (HostClock::now() < until) still &= clock.Now() == at;
  return still;
}

TEST(LineClock, StandsStillAtAHoldAndMovesOnFromThereWhenReleased) {
  LineClock& clock = *LineClock::Create();
  const int slot = clock.AddSlot(nullptr);
  ASSERT_GE(slot, 0);
  clock.HoldAt(slot, clock.Now());
  // Read again after the hold is placed: the line may have run a little past the instant passed to
  // HoldAt before the hold took effect.
  const TimePoint held = clock.Now();
  EXPECT_TRUE(StandsAt(clock, held, milliseconds(5)));

  clock.Release(slot);
  const TimePoint resumed = clock.Now();
  EXPECT_GE(resumed, held);
  // It stood at least as long as we watched it, and makes that up again.
  EXPECT_GE(clock.StatsSoFar().heldFor, milliseconds(5));
  EXPECT_EQ(clock.StatsSoFar().holds, 1u);
  EXPECT_TRUE(Eventually([&] { return clock.Behind() == Duration(0); }));
  clock.RemoveSlot(slot);
}

TEST(LineClock, TheEarliestHoldOfAllSlotsStopsTheLineAndAHoldAheadDoesNot) {
  LineClock& clock = *LineClock::Create();
  const int near = clock.AddSlot(nullptr);
  const int far = clock.AddSlot(nullptr);
  const TimePoint start = clock.Now();
  clock.HoldAt(far, start + std::chrono::hours(1));
  EXPECT_TRUE(Eventually([&] { return clock.Now() > start + milliseconds(2); })) << "a hold ahead leaves the line running";

  clock.HoldAt(near, clock.Now());
  const TimePoint held = clock.Now();
  EXPECT_TRUE(StandsAt(clock, held, milliseconds(2)));
  // The hold of `far` stays in place and still lies most of an hour ahead, so releasing `near`
  // alone must set the line moving.
  clock.Release(near);
  EXPECT_TRUE(Eventually([&] { return clock.Now() > held; }));
  clock.RemoveSlot(near);
  clock.RemoveSlot(far);
}

TEST(LineClock, AHoldNobodyReleasesGivesUpAfterItsBound) {
  LineClock& clock = *LineClock::Create();
  const int slot = clock.AddSlot(nullptr);
  // Taken before the hold is placed, so the span measured below covers the whole hold and cannot
  // come out shorter than it.
  const auto hostStart = HostClock::now();
  clock.HoldAt(slot, clock.Now());
  const TimePoint held = clock.Now();
  ASSERT_TRUE(Eventually([&] { return clock.Now() > held; }));
  EXPECT_GE(HostClock::now() - hostStart, LineClock::kMaxHold);
  EXPECT_EQ(clock.StatsSoFar().expired, 1u);
  clock.RemoveSlot(slot);
}

TEST(LineClock, NoCatchingUpWhileAnInterruptIsAnswered) {
  LineClock& clock = *LineClock::Create();
  const int wake = clock.AddSlot(nullptr);
  // The `true` sets this slot apart from `wake`. Its hold an hour ahead leaves the line running
  // but is expected to keep it from making up lost time.
  const int service = clock.AddSlot(nullptr, true);
  clock.HoldAt(wake, clock.Now());
  SpinFor(milliseconds(5));
  clock.Release(wake);
  // Behind now; with the service slot holding ahead it stays as far behind.
  clock.HoldAt(service, clock.Now() + std::chrono::hours(1));
  const Duration behind = clock.Behind();
  EXPECT_GT(behind, Duration(0));
  SpinFor(milliseconds(3));
  // Allows one microsecond of slack between two readings: after 5000 us behind, 4999 us still
  // passes and 4998 us does not.
  EXPECT_GE(clock.Behind() + std::chrono::microseconds(1), behind);
  clock.Release(service);
  EXPECT_TRUE(Eventually([&] { return clock.Behind() == Duration(0); }));
  clock.RemoveSlot(wake);
  clock.RemoveSlot(service);
}

class CountingWatcher : public LineClock::Watcher {
 public:
  void LineTimeResumed() override { ++told; }
  std::atomic<int> told{0};
};

TEST(LineClock, AWatcherWaitingOnAHeldLineIsToldWhenItMovesOn) {
  LineClock& clock = *LineClock::Create();
  CountingWatcher watcher;
  const int watching = clock.AddSlot(&watcher);
  const int holding = clock.AddSlot(nullptr);
  clock.HoldAt(holding, clock.Now());
  const TimePoint held = clock.Now();
  StandsAt(clock, held, milliseconds(1));
  bool waits = false;
  // Asked while the line is held and for an instant past the hold, so the answer looked at is
  // `waits`; the returned host time is not used.
  clock.HostTimeOf(held + milliseconds(1), &waits);
  EXPECT_TRUE(waits) << "nobody can tell when a line standing still gets there";
  clock.Release(holding);
  // Checked without polling, so the watcher must have been told by the time Release returns, and
  // exactly once. The slot it watches from is not the one that held the line.
  EXPECT_EQ(watcher.told, 1);
  clock.HostTimeOf(clock.Now() + milliseconds(1), &waits);
  EXPECT_FALSE(waits);
  clock.RemoveSlot(watching);
  clock.RemoveSlot(holding);
}

TEST(LineClock, ReadingsNeverGoBackWhileHoldersComeAndGo) {
  LineClock& clock = *LineClock::Create();
  std::atomic<bool> stop{false};
  std::atomic<int> backwards{0};
  std::vector<std::thread> threads;
  for (int holder = 0; holder < 3; ++holder) {
    // `holder` is captured by value because the loop variable moves on while the threads run. The
    // other captures are locals that outlive the threads, which are joined before the test ends.
    threads.emplace_back([&, holder] {
      const int slot = clock.AddSlot(nullptr, holder == 0);
      for (unsigned i = 0; !stop; ++i) {
        // Spreads the holds over 0 to 199 us ahead, differently for each thread. For holder 1, i =
        // 5 gives 185 + 11 = 196 us, and i = 6 gives 233 % 200 = 33 us.
        clock.HoldAtMost(slot, clock.Now() + std::chrono::microseconds((i * 37 + holder * 11) % 200));
        if (i % 3 == 0) clock.Release(slot);
      }
      clock.RemoveSlot(slot);
    });
  }
  for (int reader = 0; reader < 3; ++reader) {
    threads.emplace_back([&] {
      TimePoint last = clock.Now();
      while (!stop) {
        const TimePoint now = clock.Now();
        if (now < last) ++backwards;
        last = now;
      }
    });
  }
  const TimePoint start = clock.Now();
  // Must not be an ASSERT: that would return before `stop` is set and the threads are joined, and
  // destroying a joinable std::thread ends the process.
  EXPECT_TRUE(Eventually([&] { return clock.Now() > start + milliseconds(20); })) << "the line keeps moving";
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(backwards, 0);
}

// A driver's interrupt thread that the host runs late: it answers each rise
// of the line `lateBy` after it, as a host that left the thread unscheduled
// would. Served() says whether it stands behind the line as a handler.
class LateService : public IrqLine {
 public:
  // The line is attached before kIer enables its sources, so a first rise is not missed. SetLevel
  // may then run before the thread exists; it only records `level_`, which Run looks at before it
  // waits.
  LateService(Uart16550Model& uart, bool served, milliseconds lateBy)
      : uart_(uart), served_(served), lateBy_(lateBy) {
    Regs regs(uart);
    regs.Program(1, k8N1);  // 115200
    regs.Set(Reg::kIirFcr, Fcr::kEnable | Fcr::kRxReset | Fcr::kTxReset | 0x80);  // trigger 8
    regs.Set(Reg::kMcr, Mcr::kOut2);
    uart_.SetIrqLine(this);
    regs.Set(Reg::kIer, Ier::kRxData | Ier::kLineStatus);
    thread_ = std::thread([this] { Run(); });
  }
  ~LateService() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    // Joined without the mutex, which Run needs in order to see `stop_` and leave. The line is
    // detached only afterwards, while the members that SetLevel uses still exist.
    thread_.join();
    uart_.SetIrqLine(nullptr);
  }
  void SetLevel(bool high) override {
    std::lock_guard<std::mutex> lock(mutex_);
    level_ = high;
    if (high) wake_.notify_all();
  }
  bool Served() const override { return served_; }
  std::size_t Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (!level_) {
        wake_.wait_for(lock, milliseconds(20));
        continue;
      }
      // The mutex is given up for the delay and the register reads. SetLevel takes it too, so a
      // read that changed the line's level on this thread would otherwise deadlock.
      lock.unlock();
      std::this_thread::sleep_for(lateBy_);
      std::size_t got = 0;
      while (uart_.Read(Reg::kLsr) & Lsr::kDataReady) {
        uart_.Read(Reg::kRbrThr);
        ++got;
      }
      lock.lock();
      received_ += got;
    }
  }

  Uart16550Model& uart_;
  const bool served_;
  const milliseconds lateBy_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool level_ = false;
  bool stop_ = false;
  std::size_t received_ = 0;
  std::thread thread_;
};

// 3 ms late at 115200 is 34 characters: a FIFO at trigger 8 overflows on a
// wire whose time runs on regardless.
TEST(LineClockOnACable, AHandlerRunLateLosesNothingWhenItServesTheLine) {
  for (bool served : {true, false}) {
    SCOPED_TRACE(served ? "served" : "not served");
    Uart16550Model a(ModelOptions(TimeMode::kPaced)), b(ModelOptions(TimeMode::kPaced));
    NullModemCable cable(a, b);
    // Locals are destroyed in reverse order, so both service threads have stopped before the cable
    // and the models go.
    LateService receiver(b, served, milliseconds(3));
    UartService sender(a, 1);
    constexpr std::size_t kBytes = 300;
    sender.Send(std::vector<std::uint8_t>(kBytes, 0x5A));
    // Counts lost characters as well as received ones, so the wait also ends in the run that
    // overruns.
    ASSERT_TRUE(Eventually([&] { return b.Counters().received + b.Counters().overruns >= kBytes; }));
    ASSERT_TRUE(Eventually([&] { return receiver.Received() == b.Counters().received; }));
    if (served) {
      EXPECT_EQ(b.Counters().overruns, 0u);
      EXPECT_EQ(receiver.Received(), kBytes);
      EXPECT_GT(b.LineTime().StatsSoFar().holds, 0u);
    } else {
      // With 8 characters in a 16-deep FIFO, the other 8 places fill in about 0.7 ms (8 x 86.8
      // us), long before the 3 ms delay is over.
      EXPECT_GT(b.Counters().overruns, 0u) << "the fixture shows the loss the hold prevents";
    }
  }
}

// Compares addresses: the cable must put both models on one clock object, not on two that happen
// to agree. `c` stays unconnected as the counterexample.
TEST(LineClockOnACable, BothEndsOfACableRunOnOneClock) {
  Uart16550Model a(ModelOptions(TimeMode::kPaced)), b(ModelOptions(TimeMode::kPaced)), c(ModelOptions(TimeMode::kPaced));
  EXPECT_NE(&a.LineTime(), &b.LineTime());
  NullModemCable cable(a, b);
  EXPECT_EQ(&a.LineTime(), &b.LineTime());
  EXPECT_NE(&a.LineTime(), &c.LineTime());
}

}  // namespace
}  // namespace machine::uart16550::test
