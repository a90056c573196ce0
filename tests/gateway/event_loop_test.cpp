// The gateway's loop: posts run in order on its thread, timers at their
// deadlines in order and never once cancelled, a forgotten descriptor's
// events are not delivered (not even to a new one by the same number).
#include "gateway/event_loop.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gateway::testing {
namespace {

constexpr auto kBound = std::chrono::seconds(10);

// What ran on the loop, in order.
class Journal {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    entries.push_back(what);
    changed.notify_all();
  }
  bool AwaitSize(std::size_t size) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, kBound, [&] { return entries.size() >= size; });
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> hold(lock);
    return entries;
  }

 private:
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> entries;
};

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    loop = EventLoop::Shared(&error);
    ASSERT_NE(loop, nullptr) << error;
  }
  std::shared_ptr<EventLoop> loop;
  Journal journal;
};

TEST_F(EventLoopTest, PostsRunInOrderOnTheLoopThread) {
  std::atomic<bool> onLoop{true};
  for (const char* name : {"a", "b", "c"}) {
    loop->Post([&, name] {
      onLoop = onLoop && loop->OnLoop();
      journal.Add(name);
    });
  }
  ASSERT_TRUE(journal.AwaitSize(3));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(onLoop);
  EXPECT_FALSE(loop->OnLoop());
  EXPECT_EQ(EventLoop::Shared(nullptr), loop) << "one loop for the process";
}

TEST_F(EventLoopTest, TimersFireByDeadlineAndACancelledOneNever) {
  const auto now = EventLoop::Clock::now();
  loop->Call([&] {
    loop->At(now + std::chrono::milliseconds(30), [&] { journal.Add("late"); });
    const EventLoop::TimerId cancelled = loop->At(now + std::chrono::milliseconds(10), [&] { journal.Add("cancelled"); });
    loop->At(now + std::chrono::milliseconds(20), [&] { journal.Add("early"); });
    loop->At(now, [&] { journal.Add("due"); });
    loop->Cancel(cancelled);
  });
  ASSERT_TRUE(journal.AwaitSize(3));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"due", "early", "late"}));
}

TEST_F(EventLoopTest, AForgottenDescriptorsEventsAreNotDelivered) {
  const int first = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);  // readable from the start
  ASSERT_GE(first, 0);
  std::atomic<int> firstEvents{0};
  loop->Call([&] {
    ASSERT_TRUE(loop->Watch(first, EPOLLIN, [&](uint32_t) { ++firstEvents; }, nullptr));
    loop->Forget(first);
  });
  close(first);
  // A new descriptor, likely by the same number, with a handler of its own.
  const int second = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(second, 0);
  loop->Call([&] {
    ASSERT_TRUE(loop->Watch(second, EPOLLIN, [&](uint32_t) {
      uint64_t value = 0;
      [[maybe_unused]] const ssize_t n = read(second, &value, sizeof value);
      journal.Add("second");
    }, nullptr));
  });
  ASSERT_TRUE(journal.AwaitSize(1));
  loop->Call([&] { loop->Forget(second); });
  close(second);
  EXPECT_EQ(firstEvents.load(), 0);
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"second"}));
}

}  // namespace
}  // namespace gateway::testing
