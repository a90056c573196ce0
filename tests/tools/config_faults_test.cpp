// comhost's configuration faults: one rule for a line's TCP address
// wherever it comes from, one --line per port, a listen address given as a
// name, an application side's TCP port that a line side already listens on,
// and file faults (the application side's values among them) told with the
// file's name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/registry.h"
#include "tools/default_config.h"
#include "tools/serve_plan.h"

namespace tools {
namespace {

// What one EditConfiguration call gave: its result, its notes (warnings among them) and, for a
// refusal, the error.
struct Edited {
  bool ok = false;
  std::vector<std::string> notes;
  std::string error;
};

// Runs the edit under the file name "my.reg", which the tests look for in errors. The edited text
// is dropped here; a test that goes on to ReadPortConfigs relies on what the call leaves behind.
Edited Edit(const std::string& text, const ServeRequest& request) {
  Edited result;
  std::string edited;
  result.ok = EditConfiguration(text, "my.reg", request, &edited, &result.notes, &result.error);
  return result;
}

// The default configuration with a further section for COM1's host values at its end. Each value
// needs its own newline, since a caller may append another section straight after.
std::string WithHostValues(const std::string& com1Values) {
  return std::string(kDefaultConfig) + "\n[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1]\n" + com1Values;
}

bool Mentions(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The same listening address is given once as an option and once in a file, and both must bring
// the same warning. Then each address in the table must be taken or refused alike by both ways and
// by the parser itself.
TEST(LineAddresses, AFileAndAnOptionFollowOneRuleAndWarnAlike) {
  const std::string warning = "warning: COM1's line side listens on 0.0.0.0: anyone who can reach it";
  ServeRequest fromOption;
  fromOption.lines = {"COM1=tcp-listen:0.0.0.0:0"};
  Edited option = Edit(kDefaultConfig, fromOption);
  ASSERT_TRUE(option.ok) << option.error;
  EXPECT_TRUE(Mentions(option.notes, warning)) << ::testing::PrintToString(option.notes);

  // Spells out in a file what the option above asks for: a TCP line on COM1 with no peer, and a
  // COM2 that is no longer tied to it.
  Edited file = Edit(WithHostValues("\"Line\"=\"tcp\"\n\"Peer\"=\"\"\n\"TcpAddress\"=\"0.0.0.0\"\n") +
                         "[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM2]\n\"Line\"=\"none\"\n",
                     ServeRequest());
  ASSERT_TRUE(file.ok) << file.error;
  EXPECT_TRUE(Mentions(file.notes, warning)) << ::testing::PrintToString(file.notes);

  const struct {
    const char* address;
    bool taken;
    const char* becomes;
  } kAddresses[] = {
      {"127.0.0.1", true, "127.0.0.1"}, {"localhost", true, "127.0.0.1"}, {"LocalHost", true, "127.0.0.1"},
      {"10.1.2.3", true, "10.1.2.3"},   {"memory", false, ""},            {"host.example", false, ""},
      {"::1", false, ""},               {"", false, ""},                  {"127.0.0.1:80", false, ""},
  };
  for (const auto& a : kAddresses) {
    std::string address;
    EXPECT_EQ(ParseTcpAddress(a.address, &address), a.taken) << a.address;
    if (a.taken) {
      EXPECT_EQ(address, a.becomes);
    }
    ServeRequest request;
    request.lines = {std::string("COM1=tcp-listen:") + a.address + ":0"};
    EXPECT_EQ(Edit(kDefaultConfig, request).ok, a.taken) << a.address;
    // This text sets no Line of its own, yet a refused address must fail the edit all the same.
    Edited inFile = Edit(WithHostValues(std::string("\"TcpAddress\"=\"") + a.address + "\"\n"), ServeRequest());
    EXPECT_EQ(inFile.ok, a.taken) << a.address << ": " << inFile.error;
  }
}

TEST(ServeOptions, OnePortGivenTwoLinesIsRefused) {
  // Ports are matched without regard to case or a trailing colon, so "com1:" is COM1 again. Being
  // named as the peer in another port's line does not count as being given a line.
  const struct {
    std::vector<std::string> lines;
    bool ok;
  } kCases[] = {
      {{"COM1=loop", "COM1=none"}, false},
      {{"COM1=loop", "com1:=pty"}, false},
      {{"COM1=null:COM2", "COM2=null:COM1"}, true},  // COM2 is named once
      {{"COM1=none", "COM2=null:COM1"}, true},
  };
  for (const auto& c : kCases) {
    ServeRequest request;
    request.lines = c.lines;
    Edited edited = Edit(kDefaultConfig, request);
    EXPECT_EQ(edited.ok, c.ok) << ::testing::PrintToString(c.lines) << ": " << edited.error;
    if (!c.ok) {
      // The error has to name the earlier option, which is the first of the list in the refused
      // cases.
      EXPECT_NE(edited.error.find("already given by --line " + c.lines[0]), std::string::npos) << edited.error;
    }
  }
}

// Unlike a line's TCP address, a listen address may be IPv6: "::1" and "::" are taken here and
// come back unchanged.
TEST(ServeOptions, ListenAddressesTakeLocalhostAndRefuseOtherNames) {
  const struct {
    const char* given;
    bool taken;
    const char* becomes;
  } kCases[] = {
      {"localhost", true, "127.0.0.1"}, {"127.0.0.1", true, "127.0.0.1"}, {"0.0.0.0", true, "0.0.0.0"},
      {"::1", true, "::1"},             {"::", true, "::"},               {"host.example", false, ""},
      {"", false, ""},
  };
  for (const auto& c : kCases) {
    std::string address;
    std::string error;
    EXPECT_EQ(ResolveListenAddress(c.given, &address, &error), c.taken) << c.given;
    if (c.taken) {
      EXPECT_EQ(address, c.becomes);
    } else {
      // rfind from position 0 finds the text only at the very start, so this checks how the error
      // begins.
      EXPECT_EQ(error.rfind(std::string("--listen ") + c.given + ": ", 0), 0u) << error;
    }
  }
}

// COM2 is served on 7002 by default; a line side told to listen there is
// the collision, not someone else.
TEST(ServeOptions, AnRfc2217PortWhereALineSideListensIsRefusedNamingBoth) {
  const struct {
    std::vector<std::string> lines;
    std::vector<std::string> rfc2217;
    std::string listen;
    const char* naming;  // empty: planned
    std::vector<std::string> tcp = {};
  } kCases[] = {
      {{"COM1=tcp-listen:127.0.0.1:7002"},
       {},
       "127.0.0.1",
       "COM2's application side (RFC 2217) would listen on TCP port 7002, where COM1's line side listens"},
      {{"COM1=tcp-listen:localhost:7002"}, {}, "localhost", "where COM1's line side listens"},
      {{"COM1=tcp-listen:0.0.0.0:7002"}, {}, "127.0.0.1", "where COM1's line side listens"},
      {{"COM1=tcp-listen:127.0.0.1:7300"}, {"COM2=7300"}, "127.0.0.1", "TCP port 7300"},
      {{"COM1=tcp-listen:127.0.0.1:7002"}, {"COM2=0"}, "127.0.0.1", ""},
      {{"COM1=tcp-listen:127.0.0.2:7002"}, {}, "127.0.0.1", ""},
      {{"COM1=tcp-listen:127.0.0.1:0"}, {}, "127.0.0.1", ""},
      // A raw TCP service is a listener of the application side too.
      {{"COM1=tcp-listen:127.0.0.1:7300"},
       {},
       "127.0.0.1",
       "COM2's application side (raw TCP) would listen on TCP port 7300, where COM1's line side listens",
       {"COM2=7300"}},
      {{"COM1=tcp-listen:127.0.0.1:7300"}, {}, "127.0.0.2", "", {"COM2=7300"}},
      {{"COM1=tcp-listen:0.0.0.0:7300"}, {}, "::", "(raw TCP) would listen on TCP port 7300", {"COM2=7300"}},
  };
  for (const auto& c : kCases) {
    ServeRequest request;
    request.lines = c.lines;
    request.rfc2217 = c.rfc2217;
    request.tcp = c.tcp;
    request.listenAddress = c.listen;
    Edited edited = Edit(kDefaultConfig, request);
    // The edit itself must accept these lines; the collision shows only when the services are
    // planned.
    ASSERT_TRUE(edited.ok) << edited.error;
    std::vector<PortConfig> ports;
    std::string error;
    // Takes no text, so it reads the configuration that the Edit above left in place; the order of
    // the two matters.
    ASSERT_TRUE(ReadPortConfigs(&ports, &error)) << error;
    std::vector<PortService> services;
    const bool planned = PlanServices(ports, request, &services, &error);
    // An empty naming stands for a plan that must succeed.
    EXPECT_EQ(planned, std::string(c.naming).empty()) << c.lines[0] << ": " << error;
    if (!planned) {
      EXPECT_NE(error.find(c.naming), std::string::npos) << error;
    }
  }
}

TEST(ServeOptions, FaultsOfTheFileStartWithItsName) {
  // Each text holds one fault. Types are wrong in both directions, a dword where text belongs and
  // text where a dword belongs, and the error must quote the value as the file wrote it. A fault
  // of syntax gives the line number after the file's name instead of a key.
  const struct {
    std::string text;
    const char* naming;
  } kCases[] = {
      {WithHostValues("\"Line\"=dword:1\n"), "my.reg: [HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1] \"Line\"=dword:1: "},
      {WithHostValues("\"Paced\"=\"0\"\n"), "my.reg: [HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1] \"Paced\"=\"0\": "},
      {WithHostValues("\"TcpPort\"=\"memory\"\n"), "my.reg: [HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1] \"TcpPort\"="},
      {"", "my.reg: [HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn]: no port"},
      {"\n\n; blank\n", "my.reg: [HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn]: no port"},
      {"[HKEY_LOCAL_MACHINE\\A\n", "my.reg:1: "},
      // The application side's values are read as their types too.
      {WithHostValues("\"ServePty\"=\"1\"\n"), "my.reg: [HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1] \"ServePty\"=\"1\": "},
      {WithHostValues("\"ServeRfc2217\"=\"7101\"\n"),
       "my.reg: [HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1] \"ServeRfc2217\"=\"7101\": "},
      {WithHostValues("\"ServeTcp\"=\"seven\"\n"), "my.reg: [HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1] \"ServeTcp\"=\"seven\": "},
      {WithHostValues("\"ServeListen\"=dword:1\n"), "my.reg: [HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1] \"ServeListen\"=dword:1: "},
      {WithHostValues("\"ServeListen\"=\"host.example\"\n"),
       "my.reg: [HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1] \"ServeListen\"=\"host.example\": "},
      {WithHostValues("\"ServeSettings\"=dword:1C200\n"),
       "my.reg: [HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1] \"ServeSettings\"=dword:1C200: "},
      {WithHostValues("\"ServeIdleTimeout\"=\"30\"\n"),
       "my.reg: [HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1] \"ServeIdleTimeout\"=\"30\": "},
      {WithHostValues("\"ServePtyLink\"=dword:0\n"), "my.reg: [HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1] \"ServePtyLink\"=dword:0: "},
  };
  for (const auto& c : kCases) {
    Edited edited = Edit(c.text, ServeRequest());
    EXPECT_FALSE(edited.ok) << c.naming;
    // Only the beginning is compared, so the explanation after the quoted value may change without
    // breaking the test.
    EXPECT_EQ(edited.error.rfind(c.naming, 0), 0u) << edited.error;
  }
}

TEST(RegistryFiles, AnEmptyFileIsAnEmptyTextAndADeviceIsNoFile) {
  // An array, because mkdtemp writes the folder's real name over the X characters.
  char pattern[] = "/tmp/config-faults-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string empty = folder + "/empty.reg";
  std::FILE* made = std::fopen(empty.c_str(), "w");
  ASSERT_NE(made, nullptr);
  std::fclose(made);
  // Starts non-empty so that the check below proves the read replaces the old text even when the
  // file has nothing to give.
  std::string text = "left over";
  std::string error;
  EXPECT_TRUE(host::ReadRegistryFile(empty, &text, &error)) << error;
  EXPECT_EQ(text, "");
  // /dev/zero yields bytes without end, so it has to be refused for what it is and not read to its
  // end. A folder gets the same reason, a missing file its own.
  const struct {
    std::string path;
    const char* reason;
  } kRefused[] = {
      {folder, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {folder + "/missing.reg", "cannot be read"},
  };
  for (const auto& r : kRefused) {
    EXPECT_FALSE(host::ReadRegistryFile(r.path, &text, &error)) << r.path;
    EXPECT_EQ(error.rfind(r.path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(r.reason), std::string::npos) << error;
  }
  // The file must go before its folder, as rmdir takes only an empty one.
  std::remove(empty.c_str());
  rmdir(folder.c_str());
}

}  // namespace
}  // namespace tools
