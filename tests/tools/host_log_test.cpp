// The host's runtime lines, and its refusals to build, name the port they
// are about.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <mutex>
#include <string>
#include <vector>

#include "devmgr/comm_api.h"
#include "machine/fibers.h"
#include "tests/e2e/e2e_support.h"
#include "tools/host_system.h"

namespace tools {
namespace {

TEST(HostLog, TheCarrierNotificationNamesItsPort) {
  std::mutex lock;
  std::vector<std::string> lines;
  std::string error;
  const std::string text = e2e::RegistryFor({{1, e2e::Device::Plain, e2e::Bus::Io, 1, e2e::Line::NullModem,
                                              e2e::Time::Unpaced, ""},
                                             {2, e2e::Device::SharedIsr, e2e::Bus::Io, 1, e2e::Line::NullModem,
                                              e2e::Time::Unpaced, ""}});
  auto system = HostSystem::FromRegistryText(text, &error, [&](const std::string& line) {
    std::lock_guard<std::mutex> hold(lock);
    lines.push_back(line);
  });
  ASSERT_NE(system, nullptr) << error;
  HANDLE com1 = CreateFile(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(com1, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(EscapeCommFunction(com1, CLRDTR));
  ASSERT_TRUE(EscapeCommFunction(com1, SETDTR));  // carrier at closed COM2
  auto seen = [&] {
    std::lock_guard<std::mutex> hold(lock);
    for (const std::string& line : lines) {
      if (line.find("platform notification 9") != std::string::npos) return line;
    }
    return std::string();
  };
  EXPECT_TRUE(e2e::Eventually([&] { return !seen().empty(); }, 20000));
  EXPECT_EQ(seen(), "COM2: platform notification 9: serial connection detected");
  EXPECT_TRUE(CloseHandle(com1));
  system.reset();
}

// Its timer needs a descriptor when the machine's threads are host
// threads: with none left the port's model cannot run, and the build says so.
TEST(HostLog, AModelWhoseTimerCannotStartIsRefusedNamingItsPort) {
  if (machine::FibersOn()) GTEST_SKIP() << "a fiber's timer needs no descriptor";
  const std::string text =
      e2e::RegistryFor({{1, e2e::Device::Plain, e2e::Bus::Io, 1, e2e::Line::None, e2e::Time::Paced, ""}});
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  setrlimit(RLIMIT_NOFILE, &lowered);
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  std::string error;
  auto system = HostSystem::FromRegistryText(text, &error);
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(system, nullptr);
  EXPECT_NE(error.find("COM1: its 16550 cannot run: cannot make the model's timer (timerfd): " +
                       std::string(std::strerror(EMFILE))),
            std::string::npos)
      << error;
}

}  // namespace
}  // namespace tools
