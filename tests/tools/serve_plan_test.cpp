// How comhost's options become the host's configuration: the line-side
// rewiring written into the host keys, and the application side planned.
#include "tools/serve_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/registry.h"
#include "tools/default_config.h"

namespace tools {
namespace {

// Reads a value from the host registry as the last load left it, so it reflects an edit only after
// Edit has succeeded. A missing value comes back as "(none)", which lets a test assert that a key
// such as Peer is absent with the same string comparison it uses for present ones.
std::string HostValue(const std::string& port, const std::string& name) {
  return host::ReadRegistryString("Host\\Ports\\" + port, name).value_or("(none)");
}

struct Edited {
  bool ok = false;
  std::vector<std::string> notes;
  std::string error;
};

// Applies the request to kDefaultConfig and, on success, loads the resulting text into the
// registry that HostValue and ReadPortConfigs read. After a refusal it loads nothing, so callers
// check ok before looking at host values. The load is checked with EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
Edited Edit(const ServeRequest& request) {
  Edited result;
  std::string text;
  result.ok = EditConfiguration(kDefaultConfig, "default", request, &text, &result.notes, &result.error);
  if (result.ok) {
    // The edited text is what the host is built from: it must load alone.
    std::string reload;
    EXPECT_TRUE(host::LoadRegistryText(text, "edited", &reload)) << reload;
  }
  return result;
}

TEST(ServePlanLines, RewiringOneEndOfTheCableUnplugsTheOther) {
  ServeRequest request;
  // The port is given in lower case on purpose: the option must still reach the COM1 key.
  request.lines = {"com1=loop"};
  Edited edited = Edit(request);
  ASSERT_TRUE(edited.ok) << edited.error;
  EXPECT_EQ(HostValue("COM1", "Line"), "loopback");
  EXPECT_EQ(HostValue("COM1", "Peer"), "(none)");
  // COM2 was not named in the request. Its end changes because a null-modem peer cannot stay
  // cabled to a port that now loops back.
  EXPECT_EQ(HostValue("COM2", "Line"), "none");
  EXPECT_EQ(HostValue("COM2", "Peer"), "(none)");
  ASSERT_EQ(edited.notes.size(), 1u);
  EXPECT_NE(edited.notes[0].find("COM2's line side is now unplugged"), std::string::npos);
}

TEST(ServePlanLines, CablingAgainJoinsBothEndsWithoutANote) {
  ServeRequest request;
  // Options apply in order. The first unplugs both ends and leaves the one note; the second names
  // only COM2 but must write Line and Peer on COM1 as well.
  request.lines = {"COM1=none", "COM2=null:COM1"};
  Edited edited = Edit(request);
  ASSERT_TRUE(edited.ok) << edited.error;
  EXPECT_EQ(HostValue("COM1", "Line"), "null-modem");
  EXPECT_EQ(HostValue("COM1", "Peer"), "COM2");
  EXPECT_EQ(HostValue("COM2", "Peer"), "COM1");
  EXPECT_EQ(edited.notes.size(), 1u);  // only for the first rewiring
}

TEST(ServePlanLines, TcpEndpointsAndPacingAndUart) {
  ServeRequest request;
  request.lines = {"COM1=tcp-listen:0.0.0.0:0", "COM2=tcp:localhost:7300"};
  request.unpaced = true;
  request.uarts = {"COM2=MODEL"};
  Edited edited = Edit(request);
  ASSERT_TRUE(edited.ok) << edited.error;
  EXPECT_EQ(HostValue("COM1", "Line"), "tcp");
  EXPECT_EQ(HostValue("COM1", "TcpAddress"), "0.0.0.0");
  EXPECT_EQ(HostValue("COM2", "Line"), "tcp-connect");
  // The name localhost is stored as a numeric address, and the UART choice MODEL below is stored
  // in lower case.
  EXPECT_EQ(HostValue("COM2", "TcpAddress"), "127.0.0.1");
  // Each fallback differs from the expected number (0 against 7300, 1 against 0), so a missing
  // value fails the check instead of passing by default.
  EXPECT_EQ(host::ReadRegistryDword("Host\\Ports\\COM2", "TcpPort").value_or(0), 7300u);
  EXPECT_EQ(host::ReadRegistryDword("Host\\Ports\\COM1", "Paced").value_or(1), 0u);
  EXPECT_EQ(host::ReadRegistryDword("Host\\Ports\\COM2", "Paced").value_or(1), 0u);
  EXPECT_EQ(HostValue("COM2", "Uart"), "model");
  ASSERT_EQ(edited.notes.size(), 2u);  // COM2 unplugged by COM1's rewiring; COM1 listening beyond loopback
  EXPECT_NE(edited.notes[1].find("warning"), std::string::npos);
  std::vector<PortConfig> ports;
  std::string error;
  // Reads the same registry back through the parser, proving that the strings written by the edit
  // are ones the port configuration understands. Index 1 is COM2.
  ASSERT_TRUE(ReadPortConfigs(&ports, &error)) << error;
  EXPECT_EQ(ports[1].line, LineKind::TcpConnect);
  EXPECT_EQ(ports[1].tcpPort, 7300u);
}

TEST(ServePlanLines, BadOptionsNameTheProblem) {
  // Each row holds one bad request and a fragment its error must contain, so a row fails if the
  // request is refused for another reason. For example, 99999 is above the largest TCP port,
  // 65535, and must be reported with the tcp-listen:ADDR:PORT form. The last row combines two
  // options that are valid separately: qemu is refused because COM1's line connects out instead of
  // listening.
  const struct {
    std::vector<std::string> lines;
    std::vector<std::string> uarts;
    const char* naming;
  } kCases[] = {
      {{"COM3=loop"}, {}, "no port COM3"},
      {{"COM1"}, {}, "PORT=ENDPOINT"},
      {{"=loop"}, {}, "PORT=ENDPOINT"},
      {{"COM1=wire"}, {}, "unknown endpoint"},
      {{"COM1=loop:x"}, {}, "takes no address"},
      {{"COM1=null:"}, {}, "null:PORT"},
      {{"COM1=null:COM1"}, {}, "two different ports"},
      {{"COM1=null:COM7"}, {}, "no port COM7"},
      {{"COM1=tcp:127.0.0.1:0"}, {}, "tcp:ADDR:PORT"},
      {{"COM1=tcp:127.0.0.1"}, {}, "tcp:ADDR:PORT"},
      {{"COM1=tcp-listen:host.example:80"}, {}, "tcp-listen:ADDR:PORT"},
      {{"COM1=tcp-listen:127.0.0.1:99999"}, {}, "tcp-listen:ADDR:PORT"},
      {{}, {"COM1=fpga"}, "model or qemu"},
      {{}, {"COM9=qemu"}, "no port COM9"},
      {{"COM1=tcp:127.0.0.1:7300"}, {"COM1=qemu"}, "only as a listener on 127.0.0.1"},
  };
  for (const auto& c : kCases) {
    ServeRequest request;
    request.lines = c.lines;
    request.uarts = c.uarts;
    Edited edited = Edit(request);
    EXPECT_FALSE(edited.ok) << c.naming;
    EXPECT_NE(edited.error.find(c.naming), std::string::npos) << edited.error;
  }
}

// Reloads the unedited default configuration before reading the ports, so the service tests do not
// depend on what an earlier test left in the registry.
std::vector<PortConfig> DefaultPorts() {
  Edited edited = Edit(ServeRequest());
  EXPECT_TRUE(edited.ok) << edited.error;
  std::vector<PortConfig> ports;
  std::string error;
  EXPECT_TRUE(ReadPortConfigs(&ports, &error)) << error;
  return ports;
}

TEST(ServePlanServices, ComNIsServedOn7000PlusN) {
  std::vector<PortService> services;
  std::string error;
  ASSERT_TRUE(PlanServices(DefaultPorts(), ServeRequest(), &services, &error)) << error;
  // Stops here on a wrong count, since the checks below index both entries.
  ASSERT_EQ(services.size(), 2u);
  EXPECT_TRUE(services[0].rfc2217);
  EXPECT_EQ(services[0].tcpPort, 7001);
  EXPECT_EQ(services[1].tcpPort, 7002);
}

TEST(ServePlanServices, OptionsChooseTheApplicationSide) {
  ServeRequest request;
  // Port 0 keeps RFC 2217 on with port number 0, whereas off disables it. COM2 is switched off
  // here and gets a pty as its one application side.
  request.rfc2217 = {"COM1=0", "COM2=off"};
  request.ptys = {"COM2=/tmp/com2"};
  std::vector<PortService> services;
  std::string error;
  ASSERT_TRUE(PlanServices(DefaultPorts(), request, &services, &error)) << error;
  EXPECT_TRUE(services[0].rfc2217);
  EXPECT_EQ(services[0].tcpPort, 0);
  EXPECT_FALSE(services[1].rfc2217);
  EXPECT_TRUE(services[1].pty);
  EXPECT_EQ(services[1].ptyLink, "/tmp/com2");
}

TEST(ServePlanServices, ConflictsAreRefused) {
  // Rows are matched by error fragment, as in the line tests. In the second row only COM2 is given
  // a port, yet 7001 collides with COM1's default of 7000 + 1. The value 65536 is one past the
  // highest TCP port.
  const struct {
    std::vector<std::string> rfc2217;
    std::vector<std::string> ptys;
    const char* naming;
  } kCases[] = {
      {{"COM1=7100", "COM2=7100"}, {}, "both on TCP port 7100"},
      {{"COM2=7001"}, {}, "both on TCP port 7001"},  // COM1 keeps its default
      {{"COM1=0"}, {"COM1"}, "one application side"},
      {{"COM1=x"}, {}, "expected a TCP port"},
      {{"COM1=65536"}, {}, "expected a TCP port"},
      {{"COM5=1"}, {}, "no port COM5"},
      {{}, {"COM5"}, "no port COM5"},
  };
  for (const auto& c : kCases) {
    ServeRequest request;
    request.rfc2217 = c.rfc2217;
    request.ptys = c.ptys;
    std::vector<PortService> services;
    std::string error;
    EXPECT_FALSE(PlanServices(DefaultPorts(), request, &services, &error)) << c.naming;
    EXPECT_NE(error.find(c.naming), std::string::npos) << error;
  }
}

TEST(ServePlanServices, LoopbackAddresses) {
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddress("127.1.2.3"));
  EXPECT_TRUE(IsLoopbackAddress("::1"));
  EXPECT_TRUE(IsLoopbackAddress("localhost"));
  EXPECT_FALSE(IsLoopbackAddress("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackAddress("192.168.1.10"));
  EXPECT_FALSE(IsLoopbackAddress("::"));
}

}  // namespace
}  // namespace tools
