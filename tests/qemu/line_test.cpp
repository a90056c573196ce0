// Line events, purges and the character timeout on QEMU's 16550, through
// the application API.
#include <atomic>
#include <thread>

#include "tests/qemu/qemu_fixture.h"

namespace qemutest {
namespace {

class QemuLine : public QemuPortTest, public ::testing::WithParamInterface<Device> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start({GetParam(), PacedBeside(GetParam())}));
    qemu = Open(1);
    ours = Open(2);
    for (HANDLE port : {qemu, ours}) {
      ASSERT_TRUE(SetLine(port, {9600}));
      ASSERT_TRUE(SetReadTimeouts(port, 0, 200));
    }
  }
  void TearDown() override {
    EXPECT_TRUE(CloseHandle(qemu));
    EXPECT_TRUE(CloseHandle(ours));
    QemuPortTest::TearDown();
  }

  HANDLE qemu = INVALID_HANDLE_VALUE;
  HANDLE ours = INVALID_HANDLE_VALUE;
};

TEST_P(QemuLine, BreakFromTheFarEndIsReported) {
  ASSERT_TRUE(SetCommMask(qemu, EV_BREAK | EV_ERR));
  // The plain class reports the break's CE_BREAK (EV_ERR) before the break
  // itself (EV_BREAK), so one wait may return with the first alone.
  std::atomic<DWORD> events{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    while (!stop && (events & EV_BREAK) == 0) {
      DWORD got = 0;
      if (!WaitCommEvent(qemu, &got, nullptr)) {
        ADD_FAILURE() << "WaitCommEvent: " << GetLastError();
        break;
      }
      events |= got;
    }
    done = true;
  });
  const bool set = SetCommBreak(ours);
  const bool woke = set && Eventually([&] { return (events.load() & EV_BREAK) != 0; });
  EXPECT_TRUE(ClearCommBreak(ours));
  stop = true;
  // A new mask releases a wait in progress.
  Eventually([&] { return done.load() || (SetCommMask(qemu, EV_BREAK | EV_ERR), false); });
  waiter.join();
  ASSERT_TRUE(set) << GetLastError();
  ASSERT_TRUE(woke) << "no break within the bound; events 0x" << std::hex << events.load();
  if (GetParam() == Device::Plain) {
    // The variant reports a break as the event alone.
    DWORD errors = 0;
    EXPECT_TRUE(Eventually([&] {
      DWORD now = 0;
      if (!ClearCommError(qemu, &now, nullptr)) return false;
      errors |= now;
      return (errors & CE_BREAK) != 0;
    })) << "errors 0x" << std::hex << errors;
  }
  // The line works on after the break.
  const std::vector<BYTE> after = Pattern(20, 3);
  ASSERT_TRUE(WriteAll(ours, after));
  std::vector<BYTE> got = ReadUpTo(qemu, after.size() + 1);
  if (!got.empty() && got.front() == 0) got.erase(got.begin());  // the break's own zero character
  EXPECT_TRUE(SameBytes(got, after));
}

TEST_P(QemuLine, ReceivePurgeDropsWhatWasWaiting) {
  const std::vector<BYTE> stale = Pattern(40, 4);
  ASSERT_TRUE(WriteAll(ours, stale));
  COMSTAT status = {};
  ASSERT_TRUE(Eventually([&] {
    DWORD errors = 0;
    return ClearCommError(qemu, &errors, &status) && status.cbInQue == stale.size();
  })) << "in queue " << status.cbInQue;
  ASSERT_TRUE(PurgeComm(qemu, PURGE_RXCLEAR | PURGE_RXABORT));
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(qemu, &errors, &status));
  EXPECT_EQ(status.cbInQue, 0u);

  const std::vector<BYTE> fresh = Pattern(24, 5);
  ASSERT_TRUE(WriteAll(ours, fresh));
  EXPECT_TRUE(SameBytes(ReadUpTo(qemu, fresh.size()), fresh));
}

TEST_P(QemuLine, TransmitPurgeLeavesTheStreamInOrder) {
  const std::vector<BYTE> stream = Pattern(3000 / kPayloadDivisor, 6);
  const std::vector<BYTE> marker(16, 0x5A);
  // Our side reads all along, until the marker written after the purge ends
  // what it got.
  std::atomic<bool> started{false};
  std::vector<BYTE> got;
  std::thread reader([&] {
    Eventually([&] {
      const std::vector<BYTE> more = ReadUpTo(ours, stream.size() + marker.size() - got.size(), 200);
      got.insert(got.end(), more.begin(), more.end());
      started = !got.empty();
      return got.size() >= marker.size() && std::equal(marker.begin(), marker.end(), got.end() - marker.size());
    });
  });
  DWORD written = 0;
  std::thread writer([&] { WriteFile(qemu, stream.data(), static_cast<DWORD>(stream.size()), &written, nullptr); });
  EXPECT_TRUE(Eventually([&] { return started.load(); }));
  EXPECT_TRUE(PurgeComm(qemu, PURGE_TXABORT | PURGE_TXCLEAR));
  writer.join();
  EXPECT_LE(written, stream.size());
  EXPECT_TRUE(WriteAll(qemu, marker));
  reader.join();

  // What left is the stream in order with pieces missing (the purge drops
  // what was queued; the write may still offer more before it ends), then
  // the marker whole.
  ASSERT_GE(got.size(), marker.size()) << "got " << got.size() << " bytes";
  ASSERT_TRUE(std::equal(marker.begin(), marker.end(), got.end() - marker.size())) << "no marker at the end";
  const std::vector<BYTE> pieces(got.begin(), got.end() - marker.size());
  std::size_t at = 0;  // in the stream
  std::size_t runs = 0;
  for (std::size_t i = 0; i < pieces.size();) {
    // A new run starts where the next bytes (up to 8) are found further on.
    const std::size_t probe = std::min<std::size_t>(8, pieces.size() - i);
    auto found = std::search(stream.begin() + at, stream.end(), pieces.begin() + i, pieces.begin() + i + probe);
    ASSERT_NE(found, stream.end()) << "byte " << i << " of " << pieces.size() << " is not the stream's, in order";
    at = found - stream.begin();
    ++runs;
    while (i < pieces.size() && at < stream.size() && pieces[i] == stream[at]) ++i, ++at;
  }
  EXPECT_LE(runs, 3u) << "the stream arrived in " << runs << " pieces";
}

TEST_P(QemuLine, CharacterTimeoutDeliversAShortMessage) {
  // Fewer bytes than any receive trigger either class programs.
  const std::vector<BYTE> message = {'O', 'K', '\r'};
  ASSERT_TRUE(WriteAll(ours, message));
  EXPECT_TRUE(SameBytes(ReadUpTo(qemu, message.size()), message));
}

INSTANTIATE_TEST_SUITE_P(Qemu, QemuLine, ::testing::Values(Device::Plain, Device::SharedIsr),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace qemutest
