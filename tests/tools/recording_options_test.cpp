// comhost's --trace and --vcd: how the asks are checked, a known exchange
// through the application API on the virtual clock recorded as comhost
// records it (the dump read back by sigrok's UART decoder), and the options
// given to the comhost command itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devmgr/comm_api.h"
#include "machine/clock.h"
#include "platform/host/registry.h"
#include "platform/kernel.h"
#include "tests/support/platform_wait.h"
#include "tests/support/run_command.h"
#include "tests/support/sigrok_uart.h"
#include "tools/default_config.h"
#include "tools/host_system.h"
#include "tools/serve_plan.h"

namespace tools {
namespace {

using test_support::DecodeUart;
using test_support::RunCommand;

// A file that cannot be opened reads as an empty string, so a recording that was never written
// shows up as a failed search in the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The built-in two-port PC, with every port's time as given.
std::string DefaultConfigWith(const std::string& paced) {
  std::string text = kDefaultConfig;
  const std::string from = "\"Paced\"=dword:1";
  const std::string to = "\"Paced\"=dword:" + paced;
  // The search resumes after the replacement, not at it. With paced "1" the new text equals the
  // old, and searching from the same place would find it again without end.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// A scratch directory that lives as long as its object. It can only be removed once empty, so
// every file made in it has to be named through File.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/comport-recording-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~TempDir() {
    // Files go before the directory, because rmdir refuses one that still has entries. A name that
    // was handed out but never written is no problem: its remove fails and the result is ignored.
    for (const std::string& file : files) std::remove(file.c_str());
    rmdir(path.c_str());
  }
  std::string File(const std::string& name) {
    files.push_back(path + "/" + name);
    return files.back();
  }
  std::string path;
  std::vector<std::string> files;
};

// One set of asks against the default two ports, with the exact error expected, not a part of it.
struct PlanCase {
  const char* name;
  std::vector<std::string> traces;
  std::vector<std::string> vcds;
  const char* paced;      // the ports' "Paced" value
  const char* uartCom2;   // "Uart" of COM2, empty: the model
  const char* error;      // empty: accepted
};

const PlanCase kPlanCases[] = {
    {"TraceAndDumpOfOnePort", {"COM1=/tmp/a.txt"}, {"com1:=/tmp/a.vcd"}, "1", "", ""},
    {"BothPorts", {"COM1=/tmp/a.txt", "COM2=/tmp/b.txt"}, {}, "1", "", ""},
    {"UnknownPort", {"COM7=/tmp/a.txt"}, {}, "1", "", "--trace COM7=/tmp/a.txt: no port COM7 (the configuration has COM1, COM2)"},
    {"NoFile", {"COM1"}, {}, "1", "", "--trace COM1: expected PORT=FILE"},
    {"EmptyFile", {}, {"COM1="}, "1", "", "--vcd COM1=: expected PORT=FILE"},
    {"OneFileTwice", {"COM1=/tmp/a"}, {"COM2=/tmp/a"}, "1", "",
     "--vcd COM2=/tmp/a: /tmp/a is already the --trace file of COM1"},
    {"DumpOfAnUnpacedLine", {}, {"COM1=/tmp/a.vcd"}, "0", "",
     "--vcd COM1=/tmp/a.vcd: COM1's line is unpaced, so its characters have no timing to dump (leave out --unpaced)"},
    {"TraceOfAnUnpacedLine", {"COM1=/tmp/a.txt"}, {}, "0", "", ""},
    {"QemusUart", {"COM2=/tmp/a.txt"}, {}, "1", "qemu",
     "--trace COM2=/tmp/a.txt: COM2 runs QEMU's 16550; only the 16550 model is recorded"},
};

// GoogleTest finds this by the argument's type and prints the case's name in a failure; without it
// the struct would be shown as raw bytes.
void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

class Plan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan, ChecksEachAsk) {
  const PlanCase& c = GetParam();
  std::string text = DefaultConfigWith(c.paced);
  if (*c.uartCom2) {
    const std::string key = "[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM2]\n";
    const auto at = text.find(key);
    // The insertion position is computed from this match, so a default text without the COM2
    // header must stop the test before the insert.
    ASSERT_NE(at, std::string::npos);
    // Placed directly after the header line, the value falls inside COM2's block, ahead of that
    // port's other values.
    text.insert(at + key.size(), std::string("\"Uart\"=\"") + c.uartCom2 + "\"\n");
  }
  std::string error;
  ASSERT_TRUE(host::LoadRegistryText(text, "test", &error)) << error;
  std::vector<PortConfig> ports;
  ASSERT_TRUE(ReadPortConfigs(&ports, &error)) << error;
  ServeRequest request;
  request.traces = c.traces;
  request.vcds = c.vcds;
  std::vector<PortRecordingPlan> plan;
  const bool ok = PlanRecordings(ports, request, &plan, &error);
  if (*c.error == '\0') {
    EXPECT_TRUE(ok) << error;
    // Each accepted ask yields one plan entry: a trace and a dump of the same port make two.
    EXPECT_EQ(plan.size(), c.traces.size() + c.vcds.size());
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
  }
}

// The case name becomes part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Plan, ::testing::ValuesIn(kPlanCases),
                         [](const ::testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

TEST(PlanResult, NamesThePortTheKindAndTheFile) {
  std::string error;
  ASSERT_TRUE(host::LoadRegistryText(kDefaultConfig, "test", &error)) << error;
  std::vector<PortConfig> ports;
  ASSERT_TRUE(ReadPortConfigs(&ports, &error)) << error;
  ServeRequest request;
  request.traces = {"com2=/tmp/t"};
  request.vcds = {"COM1:=/tmp/v"};
  std::vector<PortRecordingPlan> plan;
  ASSERT_TRUE(PlanRecordings(ports, request, &plan, &error)) << error;
  // Traces come first in the plan, then dumps. Port names come out in one form: "com2" becomes
  // COM2, and "COM1:" loses its colon.
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].port, "COM2");
  EXPECT_FALSE(plan[0].vcd);
  EXPECT_EQ(plan[0].path, "/tmp/t");
  EXPECT_EQ(plan[1].port, "COM1");
  EXPECT_TRUE(plan[1].vcd);
  EXPECT_EQ(plan[1].path, "/tmp/v");
}

// Runs a whole host on the virtual clock. A test starts the host, then its recordings, and drives
// both ports through the application API with the helpers below.
class RecordedExchange : public ::testing::Test {
 protected:
  void SetUp() override { machine::SetClockMode(machine::ClockMode::kVirtual); }
  // Order matters: the recordings were started on the host and go before it, and the host is gone
  // before the clock returns to real time for the tests that follow.
  void TearDown() override {
    recordings.clear();
    system.reset();
    machine::SetClockMode(machine::ClockMode::kReal);
  }

  HANDLE Open(const wchar_t* name) {
    HANDLE port = CreateFile(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    // Only the constant part of the read timeout is set, so a ReadFile returns after 200 ms with
    // whatever arrived, possibly nothing. Writes have no timeout.
    COMMTIMEOUTS timeouts = {0, 0, 200, 0, 0};
    EXPECT_TRUE(SetCommTimeouts(port, &timeouts));
    return port;
  }
  static void Set(HANDLE port, BYTE parity) {
    DCB dcb = {};
    ASSERT_TRUE(GetCommState(port, &dcb));
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = parity;
    // Without fParity the driver is not asked to check parity, and the parity error provoked later
    // could go unreported.
    dcb.fParity = 1;
    dcb.StopBits = ONESTOPBIT;
    ASSERT_TRUE(SetCommState(port, &dcb)) << GetLastError();
  }
  static void Write(HANDLE port, const std::string& text) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    ASSERT_EQ(written, text.size());
  }
  static std::string Read(HANDLE port, std::size_t count) {
    std::string got;
    // A read may time out with only part of the text, so the pieces are gathered until count is
    // reached. The limit of 50 tries, at 200 ms each, ends the wait after about 10 seconds on the
    // port's clock if the bytes never come.
    for (int tries = 0; tries < 50 && got.size() < count; ++tries) {
      char buffer[64];
      DWORD read = 0;
      if (!ReadFile(port, buffer, static_cast<DWORD>(std::min(count - got.size(), sizeof buffer)), &read, nullptr)) break;
      got.append(buffer, read);
    }
    return got;
  }
  // Waits on the machine's clock until the port's errors include `error`.
  static bool ErrorSeen(HANDLE port, DWORD error) {
    DWORD seen = 0;
    bool refused = false;
    const bool ended = test_support::EventuallyOnPlatform(
        [&] {
          DWORD errors = 0;
          COMSTAT status = {};
          refused = !ClearCommError(port, &errors, &status);
          // ClearCommError resets the errors it reports, so they are collected across polls; a
          // flag seen once would be gone at the next call. A refused call ends the wait at once
          // and counts as not seen.
          seen |= errors;
          return refused || (seen & error) != 0;
        },
        500, 1);
    return ended && !refused;
  }

  TempDir dir;
  std::unique_ptr<HostSystem> system;
  std::vector<std::unique_ptr<machine::uart16550::PortRecording>> recordings;
};

TEST_F(RecordedExchange, TraceAndDumpShowWhatCrossedTheCable) {
  std::string error;
  system = HostSystem::FromRegistryText(DefaultConfigWith("2"), &error);
  ASSERT_NE(system, nullptr) << error;
  ServeRequest request;
  const std::string tracePath = dir.File("com1.txt");
  const std::string vcdPath = dir.File("com1.vcd");
  request.traces = {"COM1=" + tracePath};
  request.vcds = {"COM1=" + vcdPath};
  std::vector<PortRecordingPlan> plan;
  ASSERT_TRUE(PlanRecordings(system->Ports(), request, &plan, &error)) << error;
  ASSERT_TRUE(StartRecordings(*system, plan, &recordings, &error)) << error;

  HANDLE com1 = Open(L"COM1:");
  HANDLE com2 = Open(L"COM2:");
  Set(com1, EVENPARITY);
  Set(com2, EVENPARITY);
  Write(com1, "Hello");
  EXPECT_EQ(Read(com2, 5), "Hello");
  Write(com2, "World");
  EXPECT_EQ(Read(com1, 5), "World");
  // 'A' has two ones: even parity sends 0, mark parity 1.
  Set(com2, MARKPARITY);
  // Only COM2 has changed its parity. COM1 still checks for even, so it expects a 0 where the 1
  // arrives.
  Write(com2, "A");
  EXPECT_TRUE(ErrorSeen(com1, CE_RXPARITY));
  Set(com2, EVENPARITY);
  ASSERT_TRUE(SetCommBreak(com2));
  // The break has to last longer than one character to count as one. Start bit, 8 data bits,
  // parity and stop make 11 bits, about 95 microseconds at 115200 baud.
  kernel::Sleep(2);
  ASSERT_TRUE(ClearCommBreak(com2));
  EXPECT_TRUE(ErrorSeen(com1, CE_BREAK));
  ASSERT_TRUE(EscapeCommFunction(com2, CLRDTR));
  DWORD modem = MS_DSR_ON;
  bool queried = true;
  // On the default cable COM2's DTR drives COM1's DSR and DCD. A failed query also ends this wait,
  // and queried tells the two endings apart afterwards.
  test_support::EventuallyOnPlatform(
      [&] {
        queried = GetCommModemStatus(com1, &modem) != FALSE;
        return !queried || !(modem & MS_DSR_ON);
      },
      500, 1);
  ASSERT_TRUE(queried);
  EXPECT_FALSE(modem & MS_DSR_ON);
  recordings.clear();  // as comhost stops: the rest is written
  CloseHandle(com1);
  CloseHandle(com2);

  EXPECT_EQ(DecodeUart(vcdPath, "TX", "tx"), std::vector<std::string>({"48", "65", "6C", "6C", "6F"}));
  // The break decodes as 00 because the line stays low through all data bits. Its low parity bit
  // is correct for even parity, so no parity error is listed, but the low stop bit gives the frame
  // error.
  EXPECT_EQ(DecodeUart(vcdPath, "RX", "rx"),
            std::vector<std::string>(
                {"57", "6F", "72", "6C", "64", "41", "Parity error", "00", "Frame error", "Break condition"}));
  const std::string trace = ReadAll(tracePath);
  std::size_t last = 0;
  // Each search starts where the last match began, so the entries must appear in this order. After
  // a miss the position stays, and the remaining entries are still checked.
  for (const char* expected : {"settings 115200 8E1", "TX 48 65 6c 6c 6f ", "|Hello|", "RX 57 6f 72 6c 64 ",
                               "|World|", "RX 41 ", "|A|  parity error", "RX break", "in DSR off, DCD off"}) {
    const auto at = trace.find(expected, last);
    EXPECT_NE(at, std::string::npos) << "no \"" << expected << "\" after the last in\n" << trace;
    if (at != std::string::npos) last = at;
  }
}

TEST(ComhostOptions, RefusesABadAskWithItsReason) {
  TempDir dir;
  const std::string file = dir.File("x");
  // In the last row the ask itself is well formed; it fails because the directory "missing" is
  // never created.
  const struct {
    std::string args;
    std::string says;
  } cases[] = {
      {"--trace COM9=" + file, "--trace COM9=" + file + ": no port COM9"},
      {"--vcd COM1", "--vcd COM1: expected PORT=FILE"},
      {"--unpaced --vcd COM1=" + file, "COM1's line is unpaced"},
      {"--trace COM1=" + file + " --vcd COM2=" + file, "is already the --trace file of COM1"},
      {"--rfc2217 COM1=0 --rfc2217 COM2=0 --trace COM1=" + dir.path + "/missing/x", "cannot be written"},
  };
  for (const auto& c : cases) {
    int status = 0;
    const std::string out = RunCommand(std::string("'") + COMHOST_PATH + "' --no-realtime " + c.args, &status);
    // The exit code has meaning only after a normal exit, so a comhost killed by a signal cannot
    // pass for one that returned 2.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
  }
}

// Runs the real command in a child process, waits on a pipe for its running line, stops it with
// SIGTERM and only then reads the files.
TEST(ComhostOptions, WriteBothFilesWhileServingAndCloseThemOnStop) {
  TempDir dir;
  const std::string trace = dir.File("trace.txt");
  const std::string vcd = dir.File("dump.vcd");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    // The strings built in the arguments live until the call ends, which is long enough, as a
    // successful execl does not return. The closing null is cast because a variadic call would not
    // convert it to a pointer by itself.
    execl(COMHOST_PATH, COMHOST_PATH, "--no-realtime", "--rfc2217", "COM1=0", "--rfc2217", "COM2=0", "--trace",
          ("COM1=" + trace).c_str(), "--vcd", ("COM1=" + vcd).c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit skips the exit handlers and stream buffers copied from
    // the test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  // The parent gives up its own write end; while it stayed open, the reads below would never see
  // the end of the output.
  close(out[1]);
  std::string said;
  char buffer[512];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (said.find("comhost: running") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_NE(said.find("COM1: traffic trace to " + trace), std::string::npos) << said;
  EXPECT_NE(said.find("COM1: value-change dump to " + vcd), std::string::npos) << said;
  kill(child, SIGTERM);
  // Reading to the end keeps the child from blocking on a full pipe while it stops, and keeps its
  // last words for the failure messages.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;

  const std::string text = ReadAll(trace);
  // rfind with position 0 can only match at the very start, so this tests for a prefix.
  EXPECT_EQ(text.rfind("# COM1 traffic trace, started ", 0), 0u) << text;
  EXPECT_NE(text.find(" settings "), std::string::npos) << text;
  EXPECT_NE(text.find(" end of trace\n"), std::string::npos) << text;
  const std::string dump = ReadAll(vcd);
  // The spaces around each name make it match as a whole word, not as part of a longer one.
  for (const char* name : {" TX ", " RX ", " RTS ", " CTS ", " DTR ", " DSR ", " DCD ", " RI ", " IRQ "}) {
    EXPECT_NE(dump.find(name), std::string::npos) << name << " in\n" << dump;
  }
  int decoded = 0;
  // The dump must also load in sigrok with both signals found by name; only the exit status is
  // checked, as no characters were sent.
  const std::string checked = RunCommand("sigrok-cli -I vcd -i '" + vcd + "' -P uart:rx=RX:tx=TX", &decoded);
  EXPECT_EQ(decoded, 0) << checked;
}

}  // namespace
}  // namespace tools
