// The host's runtime lines name the port they are about.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "devmgr/comm_api.h"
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

}  // namespace
}  // namespace tools
