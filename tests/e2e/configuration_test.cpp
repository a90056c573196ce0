// Configurations the host refuses with one line naming the file, the key and
// the value, and the ones it serves soundly although they look alike.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// The values are appended as they stand, so each line in them needs its own newline. Nothing but
// the prefix is filled in, which lets NoIrq or NoSysIntr leave out exactly one value that
// PlainPort would supply.
std::string DeviceKey(int index, const std::string& values) {
  return test_support::DeviceKeyHeader(index) + "\"Prefix\"=\"COM\"\n" + values;
}

// A value in `more` may repeat one the plain port already has, and the cases expect the added one
// to count: PlainPort(1, "Index"=dword:A) is refused for index A, not accepted as port 1.
std::string PlainPort(int index, const std::string& more = "") { return test_support::PlainDeviceKeyText(index, more); }

// Describes the host's side of port `index`, under Host\Ports\COM1 for index 1. It adds no port by
// itself: OnlyHostKeys expects "no port" for a text made of nothing else, so pair it with a device
// key of the same index.
std::string HostKey(int index, const std::string& values) { return test_support::HostKeyHeader(index) + values; }

// `key` and `value` are searched for as plain substrings of the message. The closing bracket in
// "Serial1]" pins the end of the key, so "Serial10]" would not pass for it. `value` may also be a
// bare value name or a phrase such as "no port" where there is no value to quote.
struct RefusedCase {
  // Becomes the last part of the test's name, so it must be unique in the list and hold just
  // letters, digits and underscores, or GoogleTest rejects the suite.
  const char* name;
  std::string text;
  std::string key;    // the key the message names
  std::string value;  // and the value
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusedCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class Refused : public E2eTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, WithOneLineNamingTheFileTheKeyAndTheValue) {
  const RefusedCase& c = GetParam();
  std::string error;
  // The null argument stands where other tests pass a log callback. "my.reg" is the name the
  // messages must carry, since a text in memory has no path of its own.
  system = tools::HostSystem::FromRegistryText(c.text, &error, nullptr, "my.reg");
  // Fatal, because an accepted configuration leaves no refusal message worth checking below.
  ASSERT_EQ(system, nullptr);
  // With a start position of 0, rfind can match at offset 0 or not at all, so this asks whether
  // the message begins with the file's name.
  EXPECT_EQ(error.rfind("my.reg", 0), 0u) << error;
  EXPECT_NE(error.find(c.key), std::string::npos) << error;
  EXPECT_NE(error.find(c.value), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// Later text modifies or joins the earlier. In TwoPlainPortsOnOneIrq the second port is moved to
// IRQ 4, where the first one is, and the message must name the first. Numbers are hexadecimal:
// "TcpPort" 10000 is 65536, one past the highest TCP port, and "Irq" 100 is 256. With "RegStride"
// 4, a 16550's eight registers reach offset 28, well past an "IoLen" of 8. ATruncatedFile drops
// the last five characters, which cuts into "SysIntr". The lambda at the end turns each case's
// name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Configurations, Refused,
    ::testing::Values(
        RefusedCase{"TwoPlainPortsOnOneIrq", PlainPort(1) + PlainPort(2, "\"Irq\"=dword:4\n"),
                    "Serial1]", "\"DeviceArrayIndex\"=dword:1"},
        RefusedCase{"APlainPortBesideTheVariantOnOneIrq",
                    PlainPort(1) + PlainPort(2, "\"Irq\"=dword:4\n\"DeviceArrayIndex\"=dword:0\n\"IsrDll\"="
                                                "\"isr16550.dll\"\n\"IsrHandler\"=\"ISRHandler\"\n"),
                    "Serial1]", "\"DeviceArrayIndex\"=dword:1"},
        RefusedCase{"TheVariantWithoutItsHandlerOnASharedIrq",
                    PlainPort(1, "\"DeviceArrayIndex\"=dword:0\n\"IsrDll\"=\"missing.dll\"\n\"IsrHandler\"="
                                 "\"ISRHandler\"\n") +
                        PlainPort(2, "\"Irq\"=dword:4\n\"DeviceArrayIndex\"=dword:0\n\"IsrDll\"=\"isr16550.dll\"\n"
                                     "\"IsrHandler\"=\"ISRHandler\"\n"),
                    "Serial1]", "\"IsrDll\"=\"missing.dll\""},
        RefusedCase{"AMemoryWindowTheDriverWouldReachAsAnIoPort",
                    PlainPort(1) + PlainPort(2, "\"IoBase\"=dword:3F8\n\"InterfaceType\"=dword:1\n") +
                        HostKey(2, "\"Bus\"=\"memory\"\n"),
                    "Serial2]", "\"InterfaceType\"=dword:1"},
        RefusedCase{"RegStrideZero", PlainPort(1, "\"RegStride\"=dword:0\n\"IoLen\"=dword:8\n"), "Serial1]",
                    "\"RegStride\"=dword:0"},
        RefusedCase{"AWindowTooShortForItsStride", PlainPort(1, "\"RegStride\"=dword:4\n\"IoLen\"=dword:8\n"),
                    "Serial1]", "\"IoLen\"=dword:8"},
        RefusedCase{"NoIoBase", DeviceKey(1, "\"Index\"=dword:1\n\"DeviceArrayIndex\"=dword:1\n\"Irq\"=dword:4\n"
                                             "\"SysIntr\"=dword:14\n"),
                    "Serial1]", "\"IoBase\""},
        RefusedCase{"IndexTen", PlainPort(1, "\"Index\"=dword:A\n"), "Serial1]", "\"Index\"=dword:A"},
        RefusedCase{"AKeyWithoutIndex", PlainPort(1) + DeviceKey(2, "\"IoBase\"=dword:2F8\n"), "Serial2]",
                    "\"Index\""},
        RefusedCase{"AnIndexThatIsText", PlainPort(1) + DeviceKey(2, "\"Index\"=\"2\"\n"), "Serial2]", "\"Index\""},
        RefusedCase{"APrefixThatIsNoName", PlainPort(1, "\"Prefix\"=\"C1\"\n"), "Serial1]", "\"Prefix\"=\"C1\""},
        RefusedCase{"OneNameTwice", PlainPort(1) + PlainPort(2, "\"Index\"=dword:1\n"), "Serial2]",
                    "\"Index\"=dword:1"},
        RefusedCase{"NoPortAtAll", "; only a comment\n", "Drivers\\BuiltIn]", "no port"},
        RefusedCase{"AnEmptyFile", "", "Drivers\\BuiltIn]", "no port"},
        RefusedCase{"OnlyHostKeys", HostKey(1, "\"Line\"=\"loopback\"\n"), "Drivers\\BuiltIn]", "no port"},
        RefusedCase{"ATruncatedFile", PlainPort(1).substr(0, PlainPort(1).size() - 5), "my.reg:",
                    "\"SysIntr\""},
        RefusedCase{"TwoPortsWithOneLink",
                    PlainPort(1) + PlainPort(2) + HostKey(1, "\"Line\"=\"pty\"\n\"PtyLink\"=\"/tmp/one-link\"\n") +
                        HostKey(2, "\"Line\"=\"pty\"\n\"PtyLink\"=\"/tmp/one-link\"\n"),
                    "Host\\Ports\\COM2]", "\"PtyLink\"=\"/tmp/one-link\""},
        RefusedCase{"AnUnknownLine", PlainPort(1) + HostKey(1, "\"Line\"=\"radio\"\n"), "Host\\Ports\\COM1]",
                    "\"Line\"=\"radio\""},
        RefusedCase{"APeerThatIsNoPort", PlainPort(1) + HostKey(1, "\"Line\"=\"null-modem\"\n\"Peer\"=\"COM9\"\n"),
                    "Host\\Ports\\COM1]", "\"Peer\"=\"COM9\""},
        RefusedCase{"AnUnknownBus", PlainPort(1) + HostKey(1, "\"Bus\"=\"pci\"\n"), "Host\\Ports\\COM1]",
                    "\"Bus\"=\"pci\""},
        RefusedCase{"ATcpPortOutOfRange", PlainPort(1) + HostKey(1, "\"Line\"=\"tcp\"\n\"TcpPort\"=dword:10000\n"),
                    "Host\\Ports\\COM1]", "\"TcpPort\"=dword:10000"},
        RefusedCase{"TwoPortsOnOneSysIntr", PlainPort(1) + PlainPort(2, "\"SysIntr\"=dword:14\n"), "Serial2]",
                    "\"SysIntr\"=dword:14"},
        // Values the driver needs, named rather than "could not be activated".
        RefusedCase{"NoIrq", DeviceKey(1, "\"Index\"=dword:1\n\"DeviceArrayIndex\"=dword:1\n\"IoBase\"=dword:3F8\n"
                                           "\"SysIntr\"=dword:14\n"),
                    "Serial1]", "\"Irq\": missing"},
        RefusedCase{"NoSysIntr", DeviceKey(1, "\"Index\"=dword:1\n\"DeviceArrayIndex\"=dword:1\n\"IoBase\"=dword:3F8\n"
                                               "\"Irq\"=dword:4\n"),
                    "Serial1]", "\"SysIntr\": missing"},
        RefusedCase{"NoDeviceArrayIndex",
                    DeviceKey(1, "\"Index\"=dword:1\n\"IoBase\"=dword:3F8\n\"Irq\"=dword:4\n\"SysIntr\"=dword:14\n"),
                    "Serial1]", "\"DeviceArrayIndex\": missing"},
        RefusedCase{"SysIntrZero", PlainPort(1, "\"SysIntr\"=dword:0\n"), "Serial1]", "\"SysIntr\"=dword:0"},
        RefusedCase{"SysIntrAllOnes", PlainPort(1, "\"SysIntr\"=dword:FFFFFFFF\n"), "Serial1]",
                    "\"SysIntr\"=dword:FFFFFFFF"},
        // Out of range where nothing sane follows.
        RefusedCase{"AnIrqBeyondTheController", PlainPort(1, "\"Irq\"=dword:100\n"), "Serial1]",
                    "\"Irq\"=dword:100"},
        RefusedCase{"APriorityThatIsNone", PlainPort(1, "\"Priority256\"=dword:FFFFFFFF\n"), "Serial1]",
                    "\"Priority256\"=dword:FFFFFFFF"},
        RefusedCase{"TheUndefinedInterfaceType", PlainPort(1, "\"InterfaceType\"=dword:FFFFFFFF\n"), "Serial1]",
                    "\"InterfaceType\"=dword:FFFFFFFF"},
        RefusedCase{"AVariantOnASharedIrqItCannotTake",
                    PlainPort(1, "\"DeviceArrayIndex\"=dword:0\n\"IsrDll\"=\"isr16550.dll\"\n\"IsrHandler\"=\"ISRHandler\"\n"
                                 "\"Irq\"=dword:FF\n") +
                        PlainPort(2, "\"DeviceArrayIndex\"=dword:0\n\"IsrDll\"=\"isr16550.dll\"\n\"IsrHandler\"="
                                     "\"ISRHandler\"\n\"Irq\"=dword:FF\n"),
                    "Serial1]", "\"Irq\"=dword:FF"},
        // A null-modem pair: the port whose value is wrong is the one named.
        RefusedCase{"ALineOfTheWrongTypeInANullModemPair",
                    PlainPort(1) + PlainPort(2) + HostKey(1, "\"Line\"=\"null-modem\"\n\"Peer\"=\"COM2\"\n") +
                        HostKey(2, "\"Line\"=dword:1\n\"Peer\"=\"COM1\"\n"),
                    "Host\\Ports\\COM2]", "\"Line\"=dword:1"},
        RefusedCase{"APeerWiredElsewhere",
                    PlainPort(1) + PlainPort(2) + HostKey(1, "\"Line\"=\"null-modem\"\n\"Peer\"=\"COM2\"\n") +
                        HostKey(2, "\"Line\"=\"loopback\"\n"),
                    "Host\\Ports\\COM2]", "\"Line\"=\"loopback\""},
        RefusedCase{"ATcpAddressThatIsNone",
                    PlainPort(1) + HostKey(1, "\"Line\"=\"tcp\"\n\"TcpAddress\"=\"memory\"\n"),
                    "Host\\Ports\\COM1]", "\"TcpAddress\"=\"memory\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every value the host or the driver reads has one type; the other is
// refused, naming it, instead of being taken for absent (a "Line"=dword:1
// would unplug the line, a "Paced"="0" run paced).
TEST_F(E2eTest, AValueOfTheWrongTypeIsRefusedByName) {
  // "NoModel" is listed twice because it is checked under both the device key and the host key. A
  // new value the host or driver reads needs a row here, with the type it must have, to be
  // covered.
  const struct {
    const char* name;
    bool text;  // the type it must have
    // True for a value under Host\Ports\COM1, false for one under the device key.
    bool hostKey;
  } kValues[] = {
      {"DeviceArrayIndex", false, false}, {"IoBase", false, false},     {"IoLen", false, false},
      {"InterfaceType", false, false},    {"BusNumber", false, false},  {"Irq", false, false},
      {"SysIntr", false, false},          {"RegStride", false, false},  {"WaterMarker", false, false},
      {"IntrDoneInISR", false, false},    {"Priority256", false, false}, {"RxBufferSize", false, false},
      {"NoModel", false, false},          {"IsrDll", true, false},      {"IsrHandler", true, false},
      {"Bus", true, true},                {"Line", true, true},         {"Peer", true, true},
      {"TcpAddress", true, true},         {"Uart", true, true},         {"PtyLink", true, true},
      {"Paced", false, true},             {"TcpPort", false, true},     {"NoModel", false, true},
  };
  for (const auto& v : kValues) {
    // Gives the value the opposite type: "Line", which must be text, becomes "Line"=dword:1, and
    // "Paced", which must be a number, becomes "Paced"="0".
    const std::string wrong = std::string("\"") + v.name + "\"=" + (v.text ? "dword:1" : "\"0\"");
    // A host value still needs the plain port beside it, or the refusal would be about having no
    // port instead of about the type.
    const std::string text = v.hostKey ? PlainPort(1) + HostKey(1, wrong + "\n") : PlainPort(1, wrong + "\n");
    std::string error;
    system = tools::HostSystem::FromRegistryText(text, &error, nullptr, "my.reg");
    EXPECT_EQ(system, nullptr) << wrong;
    // The message must place the fault under the right key. For "Line" it starts with my.reg:
    // [HKEY_LOCAL_MACHINE\Host\Ports\COM1, while for "Irq" the check stops at Drivers.
    EXPECT_EQ(error.rfind("my.reg: [HKEY_LOCAL_MACHINE\\" + std::string(v.hostKey ? "Host\\Ports\\COM1" : "Drivers"),
                          0),
              0u)
        << error;
    // The colon and blank after the value make sure it is quoted whole, exactly as it was written,
    // with the reason following it.
    EXPECT_NE(error.find(wrong + ": "), std::string::npos) << error;
    // Matters when a wrong value was accepted: the checks above don't stop the loop, and assigning
    // the next system would build it while this one still existed.
    system.reset();
  }
}

// Values the driver takes although they ask for what it cannot have: the
// port runs, and the log says what the value means there.
TEST_F(E2eTest, UnusualValuesTheDriverTakesAreKeptAndExplained) {
  const struct {
    const char* values;
    const char* logged;  // what the log line says after the value
  } kCases[] = {
      {"\"WaterMarker\"=dword:0\n", "\"WaterMarker\"=dword:0: COM1: the receive FIFO interrupts at every byte"},
      {"\"WaterMarker\"=dword:2000\n", "\"WaterMarker\"=dword:2000: COM1: the receive FIFO interrupts at 14 bytes"},
      {"\"WaterMarker\"=dword:FFFFFFFF\n", "\"WaterMarker\"=dword:FFFFFFFF: COM1: the receive FIFO interrupts at 14"},
      {"\"InterfaceType\"=dword:63\n", "\"InterfaceType\"=dword:63: COM1: not a bus type the host tells apart"},
      {"\"InterfaceType\"=dword:80000000\n", "\"InterfaceType\"=dword:80000000: COM1: not a bus type"},
      {"\"BusNumber\"=dword:FFFFFFFF\n", "\"BusNumber\"=dword:FFFFFFFF: COM1: the host's PC has one bus"},
      {"\"Irq\"=dword:10\n", "\"Irq\"=dword:10: COM1: beyond a PC's 16 interrupt lines"},
      {"\"IntrDoneInISR\"=dword:1\n", "\"IntrDoneInISR\"=dword:1: COM1: only the shared-interrupt variant reads it"},
      {"\"Irq\"=dword:FF\n\"DeviceArrayIndex\"=dword:0\n\"IsrDll\"=\"isr16550.dll\"\n\"IsrHandler\"=\"ISRHandler\"\n",
       "\"Irq\"=dword:FF: COM1: the shared-interrupt variant takes \"Irq\" 1 to 254 only"},
  };
  for (const auto& c : kCases) {
    // Fresh for each case, so a line logged for an earlier value can't satisfy a later one.
    std::vector<std::string> log;
    std::string error;
    system = tools::HostSystem::FromRegistryText(
        PlainPort(1, c.values) + HostKey(1, "\"Line\"=\"loopback\"\n\"Paced\"=dword:0\n"), &error,
        [&log](const std::string& line) { log.push_back(line); }, "my.reg");
    // Acceptance is half of what is tested: these values must not turn into refusals. The message
    // shows which case failed and why.
    ASSERT_NE(system, nullptr) << c.values << error;
    bool said = false;
    // One matching line anywhere in the log is enough, so other messages and their order don't
    // matter. On failure the whole log is printed.
    for (const std::string& line : log) said |= line.find(c.logged) != std::string::npos;
    EXPECT_TRUE(said) << c.logged << "\n" << ::testing::PrintToString(log);
    // Ends this system while the log its callback refers to still exists, and before the next
    // round builds another COM1.
    system.reset();
  }
  // The variant's own floor of 4 is documented: a "WaterMarker" of 1 there
  // is no surprise, and neither is anything of the default PC.
  std::vector<std::string> log;
  std::string error;
  system = tools::HostSystem::FromRegistryFile(std::string(kExamplesDir) + "/pc-two-ports.reg", &error,
                                               [&log](const std::string& line) { log.push_back(line); });
  ASSERT_NE(system, nullptr) << error;
  // The reverse check: a configuration with nothing unusual in it must not draw a single line that
  // begins with "note:". Other log lines are allowed.
  for (const std::string& line : log) EXPECT_EQ(line.rfind("note:", 0), std::string::npos) << line;
}

// A file the host cannot use as a registry file is refused by its name.
class RegistryFiles : public E2eTest {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Tests within one process take turns, and each removes the folder when it is done.
    folder = std::filesystem::temp_directory_path() / ("configuration_test." + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
  }
  // The base fixture finishes first, so the folder is still there for whatever it ends. remove_all
  // deletes symbolic links themselves without following them, so the links made by the PtyLinks
  // tests don't lead it outside the folder.
  void TearDown() override {
    E2eTest::TearDown();
    std::filesystem::remove_all(folder);
  }
  // An existing file of that name is overwritten. The stream is a temporary that closes at the end
  // of its statement, so the text is on disk before the path is handed to the host.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (folder / name).string();
    std::ofstream(path) << text;
    return path;
  }
  // Checks that the file is refused and that the message begins with its path, then returns the
  // message for the caller to look into. The checks are EXPECT because GoogleTest's ASSERT macros
  // can't be used in a function that returns a value.
  std::string Refusal(const std::string& path) {
    std::string error;
    system = tools::HostSystem::FromRegistryFile(path, &error);
    EXPECT_EQ(system, nullptr);
    EXPECT_EQ(error.rfind(path, 0), 0u) << error;
    return error;
  }
  std::filesystem::path folder;
};

TEST_F(RegistryFiles, AreRefusedByTheirNames) {
  // A directory exists, so it must be told apart from the missing file on the next line.
  EXPECT_NE(Refusal(folder.string()).find("not a regular file"), std::string::npos);
  EXPECT_NE(Refusal((folder / "missing.reg").string()).find("cannot be read"), std::string::npos);
  EXPECT_NE(Refusal(Write("empty.reg", "")).find("no port"), std::string::npos);
  // Nothing in it and nothing but blanks and comments are the same fault.
  const std::string empty = Refusal(Write("same.reg", ""));
  // The same file name is used for both texts because the message begins with the path. Under two
  // names the messages would differ even if the fault were the same.
  EXPECT_EQ(Refusal(Write("same.reg", "\n  \n; nothing\n")), empty);
  // Reading this device gives no bytes, just like an empty file, yet the refusal must be about the
  // kind of file and not about missing ports.
  EXPECT_NE(Refusal("/dev/null").find("not a regular file"), std::string::npos);
  // The section header lacks its closing bracket, and the message must give the line it is on,
  // here the first.
  EXPECT_NE(Refusal(Write("bad.reg", "[HKEY_LOCAL_MACHINE\\Drivers\n")).find(":1:"), std::string::npos);
}

// The counterpart to the refusals: a file made by the same helper is accepted once its text
// describes a port, so those refusals come from the content and not from how the files are
// written.
TEST_F(RegistryFiles, AGoodFileStillBuilds) {
  std::string error;
  system = tools::HostSystem::FromRegistryFile(Write("good.reg", PlainPort(1)), &error);
  EXPECT_NE(system, nullptr) << error;
}

// COM1 on I/O port 0x3F8 and COM2 on memory address 0x3F8: each driver
// drives its own UART.
TEST_F(E2eTest, TheSameAddressOnBothBusesReachesTwoUarts) {
  // "InterfaceType" 0 goes with the memory bus here. The refused case
  // AMemoryWindowTheDriverWouldReachAsAnIoPort has the same address and bus but type 1, so the two
  // values have to agree.
  const std::string text =
      PlainPort(1) + HostKey(1, "\"Line\"=\"loopback\"\n\"Paced\"=dword:0\n") +
      PlainPort(2, "\"IoBase\"=dword:3F8\n\"InterfaceType\"=dword:0\n") +
      HostKey(2, "\"Bus\"=\"memory\"\n\"Line\"=\"loopback\"\n\"Paced\"=dword:0\n");
  std::string error;
  system = tools::HostSystem::FromRegistryText(text, &error);
  ASSERT_NE(system, nullptr) << error;
  for (int sender : {1, 2}) {
    HANDLE port = Open(sender);
    ASSERT_TRUE(SetLine(port, {}));
    ASSERT_TRUE(SetTimeouts(port, 100, 0, 1000));
    // The counters carry on from the earlier round, so each round compares differences instead of
    // totals.
    const auto sentBefore1 = system->Model("COM1")->Counters().transmitted;
    const auto sentBefore2 = system->Model("COM2")->Counters().transmitted;
    const std::vector<BYTE> bytes = Pattern(200, static_cast<unsigned>(sender));
    ASSERT_TRUE(WriteAll(port, bytes));
    // The loopback line returns what was sent. That alone would also succeed if both drivers drove
    // one UART, which is why the counters are checked next.
    EXPECT_TRUE(SameBytes(ReadUpTo(port, bytes.size(), 5000), bytes));
    const auto sent1 = system->Model("COM1")->Counters().transmitted - sentBefore1;
    const auto sent2 = system->Model("COM2")->Counters().transmitted - sentBefore2;
    // When COM1 sends, its own count must rise by 200 and COM2's by 0; when COM2 sends, the other
    // way round. A driver reaching the wrong UART would show up as bytes on the other model.
    EXPECT_EQ(sender == 1 ? sent1 : sent2, bytes.size()) << "COM" << sender;
    EXPECT_EQ(sender == 1 ? sent2 : sent1, 0u) << "COM" << sender;
    EXPECT_TRUE(CloseHandle(port));
  }
}

// Two ports of the shared-interrupt variant on one IRQ: each handler
// services its own UART, and the line stays up while either UART asks.
TEST_F(E2eTest, TheVariantSharesAnIrq) {
  // Both parts are needed to select the variant: device array index 0 and the values that name its
  // interrupt handler.
  const std::string variant = std::string("\"DeviceArrayIndex\"=dword:0\n") + test_support::kSharedIsrHandlerValues;
  const std::string text = PlainPort(1, variant) + PlainPort(2, variant + "\"Irq\"=dword:4\n") +
                           HostKey(1, "\"Line\"=\"null-modem\"\n\"Peer\"=\"COM2\"\n\"Paced\"=dword:0\n") +
                           HostKey(2, "\"Line\"=\"null-modem\"\n\"Peer\"=\"COM1\"\n\"Paced\"=dword:0\n");
  std::string error;
  system = tools::HostSystem::FromRegistryText(text, &error);
  ASSERT_NE(system, nullptr) << error;
  // Confirms that both ports really run through the handler. Otherwise the transfer below could
  // succeed without testing it.
  ASSERT_TRUE(system->UsesInterruptHandler("COM1"));
  ASSERT_TRUE(system->UsesInterruptHandler("COM2"));
  HANDLE one = Open(1);
  HANDLE two = Open(2);
  for (HANDLE port : {one, two}) {
    ASSERT_TRUE(SetLine(port, {}));
    ASSERT_TRUE(SetTimeouts(port, 100, 0, 1000, 0, 10000));
  }
  // The two directions use different pattern arguments, so that data turning up at the wrong port
  // can be noticed.
  const std::vector<BYTE> there = Pattern(2000, 7);
  const std::vector<BYTE> back = Pattern(2000, 8);
  std::vector<BYTE> gotThere, gotBack;
  // Both readers start before anything is written, so each port's input is being drained while the
  // other sends. Each thread fills its own vector, and the test looks at them only after the
  // joins.
  std::thread readerTwo([&] { gotThere = ReadUpTo(two, there.size()); });
  std::thread readerOne([&] { gotBack = ReadUpTo(one, back.size()); });
  // These must stay EXPECT: an ASSERT would return from the test with both threads still joinable,
  // and destroying a joinable std::thread ends the whole process.
  EXPECT_TRUE(WriteAll(one, there)) << "first";
  EXPECT_TRUE(WriteAll(two, back)) << "second";
  readerTwo.join();
  readerOne.join();
  EXPECT_TRUE(SameBytes(gotThere, there));
  EXPECT_TRUE(SameBytes(gotBack, back));
  EXPECT_TRUE(CloseHandle(one));
  EXPECT_TRUE(CloseHandle(two));
}

class PtyLinks : public RegistryFiles {
 protected:
  // The link is placed between the quotes as it is, so its path must not contain a quote itself.
  std::string Registry(const std::string& link) {
    return PlainPort(1) + HostKey(1, "\"Line\"=\"pty\"\n\"PtyLink\"=\"" + link + "\"\n");
  }
};

// Covers two things that may already stand at the link's path: an ordinary file, and a symbolic
// link to one. In both cases the host must refuse to build and leave what it found.
TEST_F(PtyLinks, NeverReplaceAFileTheHostDidNotMake) {
  const std::string file = Write("precious", "keep me");
  std::string error;
  system = tools::HostSystem::FromRegistryText(Registry(file), &error);
  ASSERT_EQ(system, nullptr);
  // The refusal must quote the path, so the user can see which file is in the way.
  EXPECT_NE(error.find("\"PtyLink\"=\"" + file + "\""), std::string::npos) << error;
  std::ifstream kept(file);
  std::string content;
  std::getline(kept, content);
  // Refusing is not enough: the file must also not have been emptied or replaced on the way to the
  // refusal.
  EXPECT_EQ(content, "keep me");

  const std::string otherLink = (folder / "other-link").string();
  ASSERT_EQ(symlink(file.c_str(), otherLink.c_str()), 0);
  system = tools::HostSystem::FromRegistryText(Registry(otherLink), &error);
  EXPECT_EQ(system, nullptr);
  // Reads the link itself, not what it leads to, to show that it was neither removed nor pointed
  // elsewhere.
  EXPECT_EQ(std::filesystem::read_symlink(otherLink).string(), file);
}

// Follows a link through its whole life: a stale one is replaced, the new one leads to the line's
// address, and it goes when the system does. Unlike the link in the test before, the stale one
// points into /dev/pts, and that is the kind the host may replace.
TEST_F(PtyLinks, ReplaceTheHostsOwnAndGoAtTheEnd) {
  const std::string link = (folder / "com1").string();
  // Left behind by an earlier run that ended without removing it.
  ASSERT_EQ(symlink("/dev/pts/999999", link.c_str()), 0);
  std::string error;
  system = tools::HostSystem::FromRegistryText(Registry(link), &error);
  ASSERT_NE(system, nullptr) << error;
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), system->LineAddress("COM1"));
  // Destroys the system here instead of at teardown, because the removal of the link is what the
  // next check is about.
  system.reset();
  struct stat status {};
  // lstat looks at the link itself. stat would follow it and also fail on a link left dangling
  // after its terminal had gone, so a leftover link would pass unnoticed.
  EXPECT_NE(lstat(link.c_str(), &status), 0);
}

}  // namespace
}  // namespace e2e
