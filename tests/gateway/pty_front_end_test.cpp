// The pty front end on the emulated PC: COM1 with a loopback plug, served
// as a pseudo-terminal that the test opens as a termios program would.
#include "gateway/pty_front_end.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <string>

#include "tests/e2e/e2e_support.h"
#include "tests/gateway/chip_format.h"

namespace gateway::testing {
namespace {

// Fixture with a fixed order: SetUp starts the PC with COM1 looped back, a test calls
// StartFrontEnd and then OpenTerminal, and TearDown undoes it in reverse. Bytes written to the
// terminal go out through the chip and come back to be read, so one descriptor checks both
// directions.
class PtyFrontEndTest : public e2e::E2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        Start({{1, e2e::Device::Plain, e2e::Bus::Io, 1, e2e::Line::Loopback, e2e::Time::Unpaced, ""}}));
    // mkdtemp overwrites the six X's in place, so the name has to be a writable array.
    char folder[] = "/tmp/gateway-pty-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir = folder;
  }

  // The front end goes before the emulated PC it runs on, and before rmdir, which removes only an
  // empty directory and would fail while the link was still in it. In tests that never made
  // "taken", unlink just fails, unnoticed.
  void TearDown() override {
    if (terminal >= 0) close(terminal);
    front.reset();
    E2eTest::TearDown();
    unlink((dir + "/taken").c_str());
    rmdir(dir.c_str());
  }

  // Replaces any log callback in the options passed in. The callback uses this fixture, so the
  // front end must not outlive logged and logLock.
  void StartFrontEnd(const std::string& link, PtyOptions options = {}) {
    options.log = [this](LogLevel level, const std::string& line) {
      std::lock_guard<std::mutex> hold(logLock);
      logged.push_back({level, line});
    };
    std::string error;
    front = PtyFrontEnd::Start("COM1", link, &error, std::move(options));
    ASSERT_NE(front, nullptr) << error;
  }

  // Searches the whole log from its start on each try, so a line logged before the call counts
  // too.
  bool AwaitLogged(const std::string& part) {
    return e2e::Eventually([&] {
      std::lock_guard<std::mutex> hold(logLock);
      for (const auto& entry : logged) {
        if (entry.second.find(part) != std::string::npos) return true;
      }
      return false;
    }, 20000);
  }

  // Not the opposite of LinesDown: with just one of DTR and RTS up, both return false.
  bool LinesUp() {
    const uint8_t mcr = Model(1).Peek().mcr;
    return (mcr & machine::uart16550::Mcr::kDtr) && (mcr & machine::uart16550::Mcr::kRts);
  }
  bool LinesDown() {
    const uint8_t mcr = Model(1).Peek().mcr;
    return !(mcr & machine::uart16550::Mcr::kDtr) && !(mcr & machine::uart16550::Mcr::kRts);
  }

  // Opens the terminal raw, at `speed`, 8N1 unless `cflags` say otherwise.
  void OpenTerminal(speed_t speed, tcflag_t cflags = CS8) {
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    terminal = open(front->Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0) << front->Path();
    termios t = {};
    ASSERT_EQ(tcgetattr(terminal, &t), 0);
    cfmakeraw(&t);
    // A pty keeps its settings from one opener to the next, so old stop bits or flow control are
    // cleared first. CSIZE covers several bits: OR-ing CS7 onto CS8 would still leave CS8.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= cflags | CREAD | CLOCAL;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &t), 0);
  }

  // Returns early with fewer bytes after ten seconds or when the terminal ends, and may return
  // more than size, because a read takes whatever is there up to 4096 bytes. Callers compare the
  // whole result, so both cases show up.
  std::vector<uint8_t> ReadTerminal(std::size_t size) {
    std::vector<uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
      pollfd p = {terminal, POLLIN, 0};
      // The 100 ms limit brings the loop back to its deadline check even if nothing arrives.
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t buffer[4096];
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

  // The descriptor is blocking, so a full pty makes this wait; a short write continues from where
  // it stopped.
  bool WriteTerminal(const std::vector<uint8_t>& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(terminal, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string dir;
  std::mutex logLock;
  std::vector<std::pair<LogLevel, std::string>> logged;  // guarded by logLock
  std::unique_ptr<PtyFrontEnd> front;
  // -1 means none is open. A test that closes the terminal for good sets this back, or TearDown
  // would close the same number again.
  int terminal = -1;
};

TEST_F(PtyFrontEndTest, EveryByteValueGoesBothWaysThroughTheTerminal) {
  ASSERT_NO_FATAL_FAILURE(StartFrontEnd(""));
  EXPECT_EQ(front->Path().rfind("/dev/pts/", 0), 0u) << front->Path();
  EXPECT_FALSE(front->Stats().clientConnected);
  // RTS/CTS, applied with the speed: without it a loaded host may let the
  // receive ring overflow.
  ASSERT_NO_FATAL_FAILURE(OpenTerminal(B115200, CS8 | CRTSCTS));
  EXPECT_TRUE(e2e::Eventually([&] { return front->Stats().clientConnected; }));
  std::vector<uint8_t> data;
  // Eight rounds make 2048 bytes. XOR with a constant only reorders the 256 values, so each round
  // holds every value once; round 1 starts at 37, and round 7 at 3, the low byte of 259.
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<uint8_t>(i ^ (round * 37)));
  }
  // tcsetattr returns before the chip has the new speed, so the data waits until the chip shows
  // it.
  ASSERT_TRUE(e2e::Eventually([&] { return ChipFormat(Model(1)).BaudRate() > 110000; }));
  ASSERT_TRUE(WriteTerminal(data));
  EXPECT_TRUE(e2e::SameBytes(ReadTerminal(data.size()), data));
  EXPECT_TRUE(e2e::Eventually([&] {
    const ServerStats stats = front->Stats();
    return stats.bytesToPort == data.size() && stats.bytesFromPort == data.size();
  }));
  close(terminal);
  terminal = -1;
  EXPECT_TRUE(e2e::Eventually([&] { return !front->Stats().clientConnected; }));
  EXPECT_EQ(front->Stats().clientsServed, 1u);
}

TEST_F(PtyFrontEndTest, SettingsMadeOnTheTerminalReachThePort) {
  ASSERT_NO_FATAL_FAILURE(StartFrontEnd(""));
  // Speed and stop bits: a Linux pty forces 8 data bits without parity on
  // every change, so those two never reach the master side.
  struct Case {
    speed_t speed;
    tcflag_t cflags;
    double baud;
    // Counted in halves: 2 is one stop bit, 4 is two.
    unsigned stopHalfBits;
  };
  // Neighbouring cases differ in both speed and stop bits, so a setting left over from the case
  // before cannot pass.
  const Case cases[] = {
      {B19200, CS8 | CSTOPB, 19200, 4},
      {B2400, CS8, 2400, 2},
      {B57600, CS8 | CSTOPB, 57600, 4},
      {B115200, CS8, 115200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    if (terminal >= 0) close(terminal);
    ASSERT_NO_FATAL_FAILURE(OpenTerminal(c.speed, c.cflags));
    EXPECT_TRUE(e2e::Eventually([&] {
      const auto chip = ChipFormat(Model(1));
      // Within one percent: for 19200 the chip's rate must lie between 19008 and 19392.
      return std::abs(chip.BaudRate() - c.baud) < c.baud * 0.01 && chip.DataBits() == 8 && !chip.HasParity() &&
             chip.StopHalfBits() == c.stopHalfBits;
    })) << "the chip runs at " << ChipFormat(Model(1)).BaudRate();
  }
  // Speed 0 hangs up: DTR drops, and comes back with a speed.
  namespace chip = machine::uart16550;
  EXPECT_TRUE(Model(1).Peek().mcr & chip::Mcr::kDtr);
  close(terminal);
  ASSERT_NO_FATAL_FAILURE(OpenTerminal(B0));
  EXPECT_TRUE(e2e::Eventually([&] { return !(Model(1).Peek().mcr & chip::Mcr::kDtr); }));
  close(terminal);
  ASSERT_NO_FATAL_FAILURE(OpenTerminal(B115200));
  EXPECT_TRUE(e2e::Eventually([&] { return (Model(1).Peek().mcr & chip::Mcr::kDtr) != 0; }));

  // Data moves at the last settings.
  const std::vector<uint8_t> data = {'o', 'k', 0x00, 0xFF};
  ASSERT_TRUE(WriteTerminal(data));
  EXPECT_TRUE(e2e::SameBytes(ReadTerminal(data.size()), data));
}

TEST_F(PtyFrontEndTest, WhileNobodyHoldsTheTerminalThePortIsClosedToTheFarEnd) {
  PtyOptions options;
  options.settings = StartSettings{};
  options.settings->format.baudRate = 57600;
  ASSERT_NO_FATAL_FAILURE(StartFrontEnd("", options));
  // Checked without waiting: the start settings must be on the chip by the time Start returns.
  EXPECT_NEAR(ChipFormat(Model(1)).BaudRate(), 57600.0, 576.0) << "the start settings";
  EXPECT_TRUE(e2e::Eventually([&] { return LinesDown(); })) << "DTR and RTS up with nobody on the terminal";
  // Arrives with no holder. If it were kept, the first holder would read "old" ahead of its own
  // "new", and the exact comparison below would fail.
  Model(1).InjectReceived({'o', 'l', 'd'});
  // The second round shows that a hang-up is not final: the next program gets the lines raised and
  // its data through again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("holder " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(OpenTerminal(B57600));
    EXPECT_TRUE(e2e::Eventually([&] { return LinesUp(); })) << "a program on the terminal raises them";
    const std::vector<uint8_t> data = {'n', 'e', 'w'};
    ASSERT_TRUE(WriteTerminal(data));
    EXPECT_EQ(ReadTerminal(data.size()), data) << "what came while nobody held the terminal is not the program's";
    close(terminal);
    terminal = -1;
    EXPECT_TRUE(e2e::Eventually([&] { return LinesDown(); })) << "closing the terminal hangs up";
  }
  EXPECT_TRUE(AwaitLogged("COM1: a program opened the pty"));
  EXPECT_TRUE(AwaitLogged("COM1: the pty " + front->Path() + " was closed; DTR and RTS dropped"));
}

TEST_F(PtyFrontEndTest, ASettingThePortRefusesIsLoggedAndTheTerminalSaysWhatHolds) {
  ASSERT_NO_FATAL_FAILURE(StartFrontEnd(""));
  ASSERT_NO_FATAL_FAILURE(OpenTerminal(B19200));
  ASSERT_TRUE(e2e::Eventually([&] { return std::abs(ChipFormat(Model(1)).BaudRate() - 19200) < 192; }));
  termios t = {};
  ASSERT_EQ(tcgetattr(terminal, &t), 0);
  cfsetispeed(&t, B230400);
  cfsetospeed(&t, B230400);
  // Succeeds although the port will refuse: the pty itself accepts the speed, and the refusal
  // follows once the front end has tried it on the port.
  ASSERT_EQ(tcsetattr(terminal, TCSANOW, &t), 0);
  EXPECT_TRUE(AwaitLogged("COM1: the program on the pty asked for 230400 baud; refused, the port stays at 19200"));
  // Asks the terminal anew on each try, since the old speed is put back some time after tcsetattr
  // returned.
  EXPECT_TRUE(e2e::Eventually([&] {
    termios now = {};
    return tcgetattr(terminal, &now) == 0 && cfgetospeed(&now) == B19200;
  })) << "the terminal still says 230400";
  EXPECT_NEAR(ChipFormat(Model(1)).BaudRate(), 19200.0, 192.0);
}

TEST_F(PtyFrontEndTest, DataLostForAProgramThatDoesNotReadIsCountedAndLogged) {
  ASSERT_NO_FATAL_FAILURE(StartFrontEnd(""));
  ASSERT_NO_FATAL_FAILURE(OpenTerminal(B115200));
  ASSERT_TRUE(e2e::Eventually([&] { return ChipFormat(Model(1)).BaudRate() > 110000; }));
  // No flow control, the plug brings back what goes out, and the program
  // reads nothing: once the pty's buffer is full the port is not read, the
  // ring fills and the driver drops what the chip brings.
  const std::vector<uint8_t> data = e2e::Pattern(256 * 1024 / e2e::kBulkDivisor, 3);
  std::size_t written = 0;
  // Each try writes at most 4096 bytes. Having written everything only means that the pty took it,
  // so the chip's transmit count must reach the full size as well.
  ASSERT_TRUE(e2e::Eventually([&] {
    if (written < data.size()) {
      const ssize_t n = write(terminal, data.data() + written, std::min<std::size_t>(4096, data.size() - written));
      if (n > 0) written += static_cast<std::size_t>(n);
    }
    return written == data.size() && Model(1).Counters().transmitted >= data.size();
  }, 60000));
  // Reading again lets the front end read the port again, and look.
  EXPECT_TRUE(e2e::Eventually([&] {
    uint8_t buffer[4096];
    // The zero timeout empties what is there now and stops; read is called only after poll reports
    // something, so it cannot block the retries.
    for (pollfd p = {terminal, POLLIN, 0}; poll(&p, 1, 0) > 0 && read(terminal, buffer, sizeof buffer) > 0;) {
    }
    return front->Stats().errors.ringOverflows > 0;
  }, 20000));
  EXPECT_TRUE(AwaitLogged("COM1: data lost"));
}

TEST_F(PtyFrontEndTest, TheLinkIsMadeAndRemovedAndAnExistingFileIsNeverReplaced) {
  const std::string taken = dir + "/taken";
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // Start looks at it.
  std::ofstream(taken) << "keep me";
  std::string error;
  EXPECT_EQ(PtyFrontEnd::Start("COM1", taken, &error), nullptr);
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  std::string kept;
  std::getline(std::ifstream(taken), kept);
  EXPECT_EQ(kept, "keep me");

  // Nor a link that leads anywhere but a pty that is gone.
  const std::string elsewhere = dir + "/elsewhere";
  ASSERT_EQ(symlink(taken.c_str(), elsewhere.c_str()), 0);
  EXPECT_EQ(PtyFrontEnd::Start("COM1", elsewhere, &error), nullptr);
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  // Removed here because TearDown's rmdir needs an empty directory.
  unlink(elsewhere.c_str());

  // A link left by a run that was killed leads into /dev/pts, to a pty that
  // is gone: it is replaced.
  const std::string link = dir + "/ttyCOM1";
  ASSERT_EQ(symlink("/dev/pts/999999", link.c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(StartFrontEnd(link));
  EXPECT_EQ(front->LinkPath(), link);
  char target[256] = {};
  // readlink adds no terminator. The zeroed array and the one byte held back supply it.
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(front->Path(), target);
  // The port is the front end's now.
  SetLastError(0);
  EXPECT_EQ(CreateFile(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  // The refusal here comes from the port, which the running front end holds.
  EXPECT_EQ(PtyFrontEnd::Start("COM1", "", &error), nullptr);
  EXPECT_NE(error.find("COM1 is in use"), std::string::npos) << error;

  front.reset();
  struct stat info = {};
  // lstat looks at the link itself. stat would follow it and fail for a link left behind to a
  // vanished pty, hiding that it was still there.
  EXPECT_NE(lstat(link.c_str(), &info), 0) << "the link is gone";
  // Opening COM1 shows that destroying the front end released the port as well as the link.
  HANDLE port = Open(1);
  EXPECT_TRUE(CloseHandle(port));
}

}  // namespace
}  // namespace gateway::testing
