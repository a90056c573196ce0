// QEMU's 16550 as a bus device on its own: its registers through qtest, its
// interrupt reports on the IRQ line, its process, and its cable to our model.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "machine/qemu/qemu_host_line.h"
#include "machine/qemu/qemu_model_cable.h"
#include "machine/qemu/qemu_uart.h"
#include "machine/uart16550/cable.h"
#include "machine/uart16550/registers.h"
#include "tests/qemu/qemu_fixture.h"
#include "tests/support/host_shortage.h"
#include "tests/support/registry_text.h"

namespace qemutest {
namespace {

using machine::qemu::QemuUart;
using machine::uart16550::Uart16550Model;
namespace Reg = machine::uart16550::Reg;
namespace Ier = machine::uart16550::Ier;
namespace Iir = machine::uart16550::Iir;
namespace Lsr = machine::uart16550::Lsr;
namespace Lcr = machine::uart16550::Lcr;

// An interrupt line that remembers its last level. The members are atomic, so the level may be set
// on another thread than the one that reads it.
struct RecordingLine : machine::IrqLine {
  void SetLevel(bool high) override {
    level = high;
    // Counts calls, including those that repeat the level.
    ++changes;
  }
  std::atomic<bool> level{false};
  std::atomic<int> changes{0};
};

// Keeps the interrupt identification and drops the upper bits, which show the FIFO state: 0xC2
// becomes 0x02.
std::uint8_t Iid(std::uint8_t iir) { return iir & 0x0F; }
constexpr std::uint8_t kWordLength8 = 0x03;

TEST(QemuDevice, RegistersAnswerAtTheirStride) {
  QemuUart::Options options;
  options.regStride = 4;
  const auto started = StartQemu(options);
  ASSERT_NE(started, nullptr);
  QemuUart& uart = *started;
  EXPECT_EQ(uart.Read(Reg::kLsr * 4), Lsr::kThrEmpty | Lsr::kTxEmpty);
  EXPECT_EQ(uart.Read(Reg::kIirFcr * 4) & Iir::kNoInterrupt, Iir::kNoInterrupt);
  uart.Write(Reg::kScr * 4, 0xA5);
  EXPECT_EQ(uart.Read(Reg::kScr * 4), 0xA5);
  // Between registers and beyond the eighth: nothing answers.
  EXPECT_EQ(uart.Read(Reg::kScr * 4 + 1), 0xFF);
  EXPECT_EQ(uart.Read(8 * 4), 0xFF);
  uart.Write(Reg::kScr * 4 + 2, 0x11);
  EXPECT_EQ(uart.Read(Reg::kScr * 4), 0xA5);
}

TEST(QemuDevice, InterruptReportsDriveTheLineBeforeTheAccessReturns) {
  RecordingLine line;
  QemuUart::Options options;
  options.irq = &line;
  const auto started = StartQemu(options);
  ASSERT_NE(started, nullptr);
  QemuUart& uart = *started;
  EXPECT_FALSE(line.level);
  uart.Write(Reg::kIer, Ier::kThrEmpty);  // THR is empty: the source rises at once
  EXPECT_TRUE(line.level);
  EXPECT_TRUE(uart.IrqLevel());
  EXPECT_EQ(Iid(uart.Read(Reg::kIirFcr)), Iir::kThrEmpty);  // and reading IIR clears it
  EXPECT_FALSE(line.level);
  uart.SetIrqLine(nullptr);
  uart.Write(Reg::kIer, 0);
  uart.Write(Reg::kIer, Ier::kThrEmpty);
  EXPECT_FALSE(line.level);  // the old line hears no more
}

TEST(QemuDevice, ProcessEndsAndIsReapedWithTheDevice) {
  pid_t pid;
  {
    const auto uart = StartQemu();
    ASSERT_NE(uart, nullptr);
    pid = uart->ProcessId();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0);
  }
  // A zombie would still answer; a reaped process is gone.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(QemuDevice, AQemuThatDiedAnswersLikeAnEmptyWindow) {
  RecordingLine line;
  QemuUart::Options options;
  options.irq = &line;
  const auto started = StartQemu(options);
  ASSERT_NE(started, nullptr);
  QemuUart& uart = *started;
  ASSERT_EQ(kill(uart.ProcessId(), SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return !uart.Alive(); }));
  EXPECT_EQ(uart.Read(Reg::kLsr), 0xFF);
  uart.Write(Reg::kIer, Ier::kThrEmpty);
  EXPECT_FALSE(line.level);
}

TEST(QemuDevice, MissingExecutableIsAClearError) {
  QemuUart::Options options;
  options.executable = "/nonexistent/qemu-system-x86_64";
  std::string error;
  EXPECT_EQ(QemuUart::Start(options, &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/qemu-system-x86_64"), std::string::npos) << error;
  EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;
}

// What the program said on its stderr as it gave up is the reason's end,
// though its log file was unlinked as soon as it was made.
TEST(QemuDevice, AProgramThatExitsAtStartSaysWhyInOneLine) {
  char folder[] = "/tmp/qemu-stand-in-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/qemu";
  std::ofstream(script) << "#!/bin/sh\necho 'starting'\necho 'no such machine here' >&2\necho >&2\nexit 1\n";
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  QemuUart::Options options;
  options.executable = script;
  std::string error;
  EXPECT_EQ(QemuUart::Start(options, &error), nullptr);
  EXPECT_EQ(error, "QEMU exited while starting: no such machine here");
  unlink(script.c_str());
  rmdir(folder);
}

// Both directions of the cable, with the bytes the telnet stream treats
// specially and a break; our model runs unpaced.
TEST(QemuDevice, CableCarriesEveryByteAndABreakToOurModel) {
  const auto started = StartQemu();
  ASSERT_NE(started, nullptr);
  QemuUart& qemu = *started;
  Uart16550Model model(Uart16550Model::Options{});
  std::string error;
  const auto cable = machine::qemu::QemuModelCable::Connect(qemu, model, &error);
  ASSERT_NE(cable, nullptr) << error;
  for (machine::BusDevice* uart : {static_cast<machine::BusDevice*>(&qemu), static_cast<machine::BusDevice*>(&model)}) {
    uart->Write(Reg::kLcr, Lcr::kDlab | kWordLength8);
    uart->Write(Reg::kDll, 12);  // 9600 baud
    uart->Write(Reg::kDlm, 0);
    uart->Write(Reg::kLcr, kWordLength8);
    uart->Write(Reg::kIirFcr, 0x07);  // FIFOs on and cleared: the bytes are written at once
  }
  const std::vector<BYTE> bytes = {0xFF, 0x00, 0xFF, 0xFF, 0xF3, 0x41, 0x0D, 0x0A};
  auto receive = [](machine::BusDevice& uart, std::size_t count) {
    std::vector<BYTE> got;
    Eventually([&] {
      while (got.size() < count && (uart.Read(Reg::kLsr) & Lsr::kDataReady)) got.push_back(uart.Read(Reg::kRbrThr));
      return got.size() >= count;
    });
    return got;
  };
  for (BYTE b : bytes) model.Write(Reg::kRbrThr, b);
  EXPECT_TRUE(SameBytes(receive(qemu, bytes.size()), bytes)) << "towards QEMU";
  for (BYTE b : bytes) qemu.Write(Reg::kRbrThr, b);
  EXPECT_TRUE(SameBytes(receive(model, bytes.size()), bytes)) << "from QEMU";

  model.Write(Reg::kLcr, kWordLength8 | Lcr::kBreak);
  std::uint8_t lsr = 0;
  EXPECT_TRUE(Eventually([&] { return ((lsr |= qemu.Read(Reg::kLsr)) & Lsr::kBreak) != 0; }));
  model.Write(Reg::kLcr, kWordLength8);
}

TEST(QemuDevice, CableCarriesDtrAndRtsToOurModel) {
  const auto started = StartQemu();
  ASSERT_NE(started, nullptr);
  QemuUart& qemu = *started;
  Uart16550Model model(Uart16550Model::Options{});
  std::string error;
  const auto cable = machine::qemu::QemuModelCable::Connect(qemu, model, &error);
  ASSERT_NE(cable, nullptr) << error;
  namespace Mcr = machine::uart16550::Mcr;
  namespace Msr = machine::uart16550::Msr;
  const struct {
    std::uint8_t mcr;
    std::uint8_t msr;
  } cases[] = {{0, 0},
               {Mcr::kDtr, Msr::kDsr | Msr::kDcd},
               {Mcr::kRts, Msr::kCts},
               {Mcr::kDtr | Mcr::kRts | Mcr::kOut2, Msr::kDsr | Msr::kDcd | Msr::kCts},
               {Mcr::kDtr | Mcr::kRts | Mcr::kLoopback, 0}};
  for (const auto& c : cases) {
    qemu.Write(Reg::kMcr, c.mcr);
    EXPECT_EQ(model.Read(Reg::kMsr) & 0xF0, c.msr) << "MCR 0x" << std::hex << int(c.mcr);
  }
}

// A host that gives no thread for the relay to QEMU's socket: the cable and
// the host line say so, and the model the cable would have joined is free.
TEST(QemuDevice, NoThreadForTheCableOrTheHostLineIsTold) {
  using test_support::HostShortOf;
  const std::string noThread = std::strerror(EAGAIN);
  Uart16550Model model(Uart16550Model::Options{});
  const struct {
    const char* what;
    std::function<bool(QemuUart&, std::string*)> make;
    std::string told;
  } kCases[] = {
      {"cable",
       [&](QemuUart& qemu, std::string* e) { return machine::qemu::QemuModelCable::Connect(qemu, model, e) != nullptr; },
       "cannot start the thread of the cable to QEMU: " + noThread},
      {"host line",
       [](QemuUart& qemu, std::string* e) { return machine::qemu::QemuHostLine::Loopback(qemu, e) != nullptr; },
       "cannot start the thread of QEMU's line: " + noThread},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto started = StartQemu();
    ASSERT_NE(started, nullptr);
    std::string error;
    {
      HostShortOf shortage(HostShortOf::kThreads);
      EXPECT_FALSE(c.make(*started, &error));
    }
    EXPECT_EQ(error, c.told);
  }
  // Nothing of the cable is left on the model's line.
  machine::uart16550::LoopbackPlug plug(model);
  model.Write(Reg::kLcr, Lcr::kDlab | kWordLength8);
  model.Write(Reg::kDll, 12);
  model.Write(Reg::kDlm, 0);
  model.Write(Reg::kLcr, kWordLength8);
  model.Write(Reg::kRbrThr, 0x5A);
  EXPECT_TRUE(Eventually([&] { return (model.Read(Reg::kLsr) & Lsr::kDataReady) != 0; }));
  EXPECT_EQ(model.Read(Reg::kRbrThr), 0x5A);
}

TEST(QemuHost, UnknownUartKindIsRefused) {
  std::string registry = RegistryFor({});
  // 13 is the length of the text being replaced, quotes and equals sign included. Were it absent,
  // replace would throw instead of leaving the registry unchanged.
  registry.replace(registry.find("\"Uart\"=\"qemu\""), 13, "\"Uart\"=\"bochs\"");
  std::string error;
  EXPECT_EQ(tools::HostSystem::FromRegistryText(registry, &error), nullptr);
  EXPECT_NE(error.find("\"Uart\""), std::string::npos) << error;
  EXPECT_NE(error.find("bochs"), std::string::npos) << error;
}

TEST(QemuHost, QemuThatCannotStartIsOneLineNamingThePort) {
  const char* path = getenv("PATH");
  // Copied, because the pointer from getenv may no longer hold the old text after setenv.
  const std::string saved = path != nullptr ? path : "";
  setenv("PATH", "/nonexistent", 1);
  std::string error;
  auto system = tools::HostSystem::FromRegistryText(RegistryFor({}), &error);
  // The variable belongs to the whole process, so it is put back before any check, for the tests
  // that still have to find QEMU.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(system, nullptr);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(error.rfind("registry text: COM1: ", 0), 0u) << error;
  EXPECT_NE(error.find("QEMU"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// Refused from the configuration alone: with no QEMU on PATH the error is
// still the configuration's, not QEMU's failure to start.
TEST(QemuHost, RefusalsComeBeforeAnyQemuStarts) {
  using test_support::DwordValue;
  using test_support::StandardPlacement;
  const std::string com2 = "[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM2]\n";
  const struct {
    const char* what;
    std::string from, to;  // one edit of the QEMU rig's registry
    std::string error;     // what the refusal names
  } kCases[] = {
      {"two QEMU ports on one cable", com2, com2 + "\"Uart\"=\"qemu\"\n",
       "[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM2] \"Uart\"=\"qemu\""},
      {"the model's SysIntr taken by QEMU's port", DwordValue("SysIntr", StandardPlacement(2).sysIntr),
       DwordValue("SysIntr", StandardPlacement(1).sysIntr), "\"SysIntr\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string registry = RegistryFor({});
    ASSERT_NE(registry.find(c.from), std::string::npos);
    registry.replace(registry.find(c.from), c.from.size(), c.to);
    const char* path = getenv("PATH");
    const std::string saved = path != nullptr ? path : "";
    setenv("PATH", "/nonexistent", 1);
    std::string error;
    auto system = tools::HostSystem::FromRegistryText(registry, &error);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(system, nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find("cannot run"), std::string::npos) << error;
  }
}

// A run killed while its QEMU was starting left its folder; the next start
// removes it, and leaves alone what is not such a folder of a dead process.
TEST(QemuDevice, AStartRemovesTheFolderOfARunThatDied) {
  char pattern[] = "/tmp/qemu-folders-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string base = pattern;
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string stale = base + "/qemu-uart-" + std::to_string(dead) + "-abcdef";
  const std::string live = base + "/qemu-uart-" + std::to_string(getpid()) + "-abcdef";
  const std::string other = base + "/qemu-uartless";
  for (const std::string& folder : {stale, live, other}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    std::ofstream(folder + "/serial.sock") << "left";
  }
  const char* tmpdir = getenv("TMPDIR");
  const std::string saved = tmpdir != nullptr ? tmpdir : "";
  setenv("TMPDIR", base.c_str(), 1);
  const auto uart = StartQemu();
  if (tmpdir != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_NE(uart, nullptr);
  struct stat status {};
  EXPECT_NE(lstat(stale.c_str(), &status), 0) << stale;
  for (const std::string& folder : {live, other}) {
    EXPECT_EQ(lstat((folder + "/serial.sock").c_str(), &status), 0) << folder;
    unlink((folder + "/serial.sock").c_str());
    rmdir(folder.c_str());
  }
  EXPECT_EQ(rmdir(base.c_str()), 0) << "the running QEMU's own files are gone";
}

}  // namespace
}  // namespace qemutest
