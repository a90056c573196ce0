// The demonstration runs on the files it is given: the two-port PC, a
// one-port board whose port talks to itself, and a refusal that says why for
// a file it cannot use.
#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/e2e_support.h"
#include "tools/default_config.h"
#include "tools/demo.h"

namespace e2e {
namespace {

std::string FileText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(Demo, RunsOnEveryFileWithACableOrALoopbackPlugAndSaysWhyNotOtherwise) {
  const std::string unplugged =
      "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial1]\n\"Prefix\"=\"COM\"\n\"Index\"=dword:1\n"
      "\"DeviceArrayIndex\"=dword:1\n\"IoBase\"=dword:3F8\n\"Irq\"=dword:4\n\"SysIntr\"=dword:14\n";
  const struct {
    const char* name;
    std::string text;
    int exitCode;
    const char* says;
  } kCases[] = {
      {"the default PC", tools::kDefaultConfig, 0, "COM2 -> COM1: sent"},
      {"board-mmio.reg", FileText(std::string(kExamplesDir) + "/board-mmio.reg"), 0, "COM1 -> COM1: sent 40 bytes"},
      {"empty.reg", "", 1, "cannot build the host: empty.reg: [HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn]: no port"},
      {"unplugged.reg", unplugged, 1, "it needs two ports joined by a null-modem cable, or one port with a loopback "
                                      "plug; the file has COM1 (unplugged)"},
  };
  for (const auto& c : kCases) {
    std::ostringstream out;
    EXPECT_EQ(tools::RunDemo(c.text, c.name, out), c.exitCode) << out.str();
    EXPECT_NE(out.str().find(c.says), std::string::npos) << out.str();
    if (c.exitCode == 0) {
      EXPECT_NE(out.str().find("Every message arrived intact."), std::string::npos) << out.str();
    }
  }
}

}  // namespace
}  // namespace e2e
