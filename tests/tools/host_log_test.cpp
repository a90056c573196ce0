// The host's runtime lines, and its refusals to build, name the port they
// are about.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <mutex>
#include <string>
#include <vector>

#include "devmgr/comm_api.h"
#include "machine/fibers.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/host_shortage.h"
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

// With the machine's threads on host threads, a port's model needs a
// descriptor for its timer and the machine a thread for its interrupts: a
// host that gives neither gets a build refused, naming what could not start.
TEST(HostLog, WhatCannotStartIsRefusedNamingIt) {
  if (machine::FibersOn()) GTEST_SKIP() << "the machine's service threads are fibers";
  using test_support::HostShortOf;
  const std::string text =
      e2e::RegistryFor({{1, e2e::Device::Plain, e2e::Bus::Io, 1, e2e::Line::None, e2e::Time::Paced, ""}});
  const struct {
    HostShortOf::Kind shortOf;
    std::string told;
  } kCases[] = {
      {HostShortOf::kDescriptors, "COM1: its 16550 cannot run: cannot make the model's timer (timerfd): " +
                                      std::string(std::strerror(EMFILE))},
      {HostShortOf::kThreads, "the machine's interrupts: cannot start the interrupt controller thread: " +
                                  std::string(std::strerror(EAGAIN))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.told);
    if (!HostShortOf::CanBeShortOf(c.shortOf)) continue;
    std::string error;
    std::unique_ptr<HostSystem> system;
    {
      HostShortOf shortage(c.shortOf);
      system = HostSystem::FromRegistryText(text, &error);
    }
    EXPECT_EQ(system, nullptr);
    EXPECT_NE(error.find(c.told), std::string::npos) << error;
  }
  std::string error;
  EXPECT_NE(HostSystem::FromRegistryText(text, &error), nullptr) << error;
}

}  // namespace
}  // namespace tools
