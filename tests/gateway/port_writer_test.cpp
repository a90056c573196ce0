// The writer between the client's reader and the port, over a port that a
// test holds as flow control would: order kept, a purge drops what was not
// written and returns although the port is held, a stopped writer has no
// room and counts as drained. The reader's waits are on the writer's
// progress reports, as the server's loop waits.
#include "gateway/port_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace gateway::testing {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr auto kBound = std::chrono::seconds(10);

// Takes everything while released; while held, a write call waits until
// the port is released or the call aborted (a port whose flow control
// holds its transmitter).
class HeldPort {
 public:
  PortWriter::Slice Write(const uint8_t* data, std::size_t size) {
    std::unique_lock<std::mutex> hold(lock);
    ++calls;
    inFlight = true;
    changed.notify_all();
    changed.wait(hold, [this] { return !held || aborted || closed; });
    inFlight = false;
    if (aborted || closed) {
      aborted = false;
      return {0, true};
    }
    written.insert(written.end(), data, data + size);
    changed.notify_all();
    return {size, false};
  }

  void Abort() {
    std::lock_guard<std::mutex> hold(lock);
    if (inFlight) aborted = true;
    changed.notify_all();
  }

  void Hold(bool on) {
    std::lock_guard<std::mutex> hold(lock);
    held = on;
    changed.notify_all();
  }

  void Close() {
    std::lock_guard<std::mutex> hold(lock);
    closed = true;
    changed.notify_all();
  }

  // Waits until a write call has been made.
  bool AwaitCall() {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, kBound, [this] { return calls > 0; });
  }

  Bytes Written() {
    std::lock_guard<std::mutex> hold(lock);
    return written;
  }

 private:
  std::mutex lock;
  std::condition_variable changed;
  bool held = false, aborted = false, closed = false, inFlight = false;
  int calls = 0;
  Bytes written;
};

class PortWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(writer.Start(&error)) << error;
  }
  void Put(const Bytes& bytes) { writer.Put(bytes.data(), bytes.size()); }

  // Waits for the writer's report that answers the question.
  bool AwaitProgress(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> hold(progressLock);
    return progressed.wait_for(hold, kBound, done);
  }
  std::size_t AwaitRoom() {
    std::size_t room = 0;
    AwaitProgress([&] { return (room = writer.Room()) > 0; });
    return room;
  }
  bool AwaitDrained() { return AwaitProgress([&] { return writer.Drained(); }); }

  HeldPort port;
  std::mutex progressLock;
  std::condition_variable progressed;
  PortWriter writer{64, [this](const uint8_t* data, std::size_t size) { return port.Write(data, size); },
                    [this] { port.Abort(); },
                    [this] {
                      std::lock_guard<std::mutex> hold(progressLock);
                      progressed.notify_all();
                    }};
};

TEST_F(PortWriterTest, DataReachesThePortInOrder) {
  // Put as the client's reader does: no more than there is room for.
  Bytes all;
  for (int i = 0; i < 1000; ++i) all.push_back(static_cast<uint8_t>(i * 7));
  for (std::size_t sent = 0; sent < all.size();) {
    const std::size_t room = AwaitRoom();
    ASSERT_GT(room, 0u);
    const std::size_t size = std::min(room, all.size() - sent);
    writer.Put(all.data() + sent, size);
    sent += size;
  }
  ASSERT_TRUE(AwaitDrained());
  EXPECT_EQ(port.Written(), all);
}

TEST_F(PortWriterTest, APurgeWhileThePortIsHeldDropsWhatWasNotWritten) {
  port.Hold(true);
  Put(Bytes(40, 'a'));     // taken by the held write call
  ASSERT_TRUE(port.AwaitCall());
  Put(Bytes(40, 'b'));     // still buffered
  writer.Purge();          // returns although the port is still held
  port.Hold(false);
  const Bytes after = {'E', 'N', 'D'};
  Put(after);
  ASSERT_TRUE(AwaitDrained());
  EXPECT_EQ(port.Written(), after);
}

TEST_F(PortWriterTest, AStoppedWriterHasNoRoomAndCountsAsDrained) {
  port.Hold(true);
  Put(Bytes(64, 'a'));
  ASSERT_TRUE(port.AwaitCall());
  Put(Bytes(64, 'b'));  // full now
  EXPECT_EQ(writer.Room(), 0u);
  EXPECT_FALSE(writer.Drained());
  writer.Stop();
  EXPECT_EQ(writer.Room(), 0u);
  EXPECT_TRUE(writer.Drained());
  port.Close();  // as the session closes the port, which ends the call in flight
  writer.Finish();
  EXPECT_TRUE(port.Written().empty());
}

}  // namespace
}  // namespace gateway::testing
