// A port's line faults and wiring as its host key and a --line option give
// them: every value checked as it is read, the refusal naming the key, the
// value and the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/uart16550/registers.h"
#include "platform/host/registry.h"
#include "tools/default_config.h"
#include "tools/host_config.h"
#include "tools/line_fault_settings.h"
#include "tools/serve_plan.h"

namespace tools {
namespace {

namespace Msr = machine::uart16550::Msr;
using machine::uart16550::LineMapping;

// The default two ports on a cable, with more values in COM1's host key.
bool ReadWith(const std::string& com1Values, std::vector<PortConfig>* ports, std::string* error) {
  // Each call starts from an empty registry, so no value set by an earlier row survives into the
  // next one.
  host::ClearRegistry();
  // The header opens COM1's key a second time, so the values after it join those from the default
  // text. The newline in front keeps the header on a line of its own, whatever the default text
  // ends with.
  const std::string text = std::string(kDefaultConfig) + "\n[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1]\n" + com1Values;
  if (!host::LoadRegistryText(text, "test", error)) return false;
  return ReadPortConfigs(ports, error);
}

struct ValueCase {
  std::string values;
  const char* refusal;  // a part of the error; null: taken
};

// Each row goes through ReadWith. A refusal is matched as a substring, so a row can pin the key,
// the value and only the start of the reason.
TEST(LineFaultValues, AreCheckedAsTheyAreRead) {
  // A probability takes both ends of its range, 0 and 1, and the rows step outside it with 1.5 and
  // -0.1. The text nan has its own row because it compares false with both bounds: a check for
  // below 0 or above 1 alone would let it in.
  const ValueCase kCases[] = {
      {"\"BitErrorRate\"=\"1e-5\"\n", nullptr},
      {"\"DropRate\"=\"0\"\n\"OverrunRate\"=\"1\"\n", nullptr},
      {"\"ClockOffset\"=\"-3.5%\"\n", nullptr},
      {"\"Wiring\"=\"rts-cts+dtr-dsr+dtr-ri\"\n", nullptr},
      {"\"Wiring\"=\"NONE\"\n", nullptr},
      {"\"BitErrorRate\"=dword:1\n", "[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1] \"BitErrorRate\"=dword:1: "},
      {"\"DropRate\"=\"1.5\"\n", "\"DropRate\"=\"1.5\": a probability from 0 to 1"},
      {"\"GlitchRate\"=\"-0.1\"\n", "\"GlitchRate\"=\"-0.1\": a probability"},
      {"\"BreakRate\"=\"often\"\n", "\"BreakRate\"=\"often\": a probability"},
      {"\"BreakRate\"=\"nan\"\n", "\"BreakRate\"=\"nan\": a probability"},
      {"\"OverrunRate\"=\"\"\n", "\"OverrunRate\"=\"\": a probability"},
      {"\"ClockOffset\"=\"60\"\n", "\"ClockOffset\"=\"60\": the receiver's clock"},
      {"\"FaultSeed\"=\"7\"\n", "\"FaultSeed\"=\"7\": \"FaultSeed\" is a number"},
      {"\"Wiring\"=\"dtr-xyz\"\n", "\"Wiring\"=\"dtr-xyz\": \"dtr-xyz\" is no OUT-IN pair"},
      {"\"Wiring\"=\"rts-cts+\"\n", "\"Wiring\"=\"rts-cts+\": empty"},
      {"\"Line\"=\"pty\"\n\"Wiring\"=\"rts-cts\"\n", "only a loopback plug or a null-modem cable has a wiring"},
      {"\"Uart\"=\"qemu\"\n\"DropRate\"=\"0.1\"\n", "need the 16550 model"},
  };
  for (const ValueCase& c : kCases) {
    std::vector<PortConfig> ports;
    std::string error;
    // A pty line on COM1 leaves COM2's cable end without its peer.
    const std::string unplug = c.values.find("\"Line\"") != std::string::npos
                                   ? "[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM2]\n\"Line\"=\"none\"\n"
                                   : "";
    // The COM2 block has to come last: its header ends COM1's block, so a COM1 value placed after
    // it would land in COM2's key.
    const bool ok = ReadWith(c.values + unplug, &ports, &error);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(ok) << c.values << ": " << error;
    } else {
      EXPECT_FALSE(ok) << c.values;
      EXPECT_NE(error.find(c.refusal), std::string::npos) << c.values << ": " << error;
    }
  }
}

TEST(LineFaultValues, BecomeThePortsSettings) {
  std::vector<PortConfig> ports;
  std::string error;
  ASSERT_TRUE(ReadWith("\"BitErrorRate\"=\"1e-5\"\n\"DropRate\"=\"0.25\"\n\"ClockOffset\"=\"2%\"\n"
                       "\"FaultSeed\"=dword:7\n\"Wiring\"=\"dtr-ri+rts-cts\"\n",
                       &ports, &error))
      << error;
  ASSERT_EQ(ports.size(), 2u);
  // These compare doubles exactly. That holds because "1e-5" and "0.25" must read as the same
  // doubles as the literals, and 2% becomes the fraction 2/100, the double nearest 0.02.
  EXPECT_EQ(ports[0].faults.bitErrorRate, 1e-5);
  EXPECT_EQ(ports[0].faults.dropRate, 0.25);
  EXPECT_EQ(ports[0].faults.clockSkew, 0.02);
  EXPECT_EQ(ports[0].faults.seed, 7u);
  EXPECT_EQ(ports[0].wiring.fromDtr, Msr::kRi);
  EXPECT_EQ(ports[0].wiring.fromRts, Msr::kCts);
  EXPECT_FALSE(ports[1].faults.Any()) << "the other end keeps a clean line";
  EXPECT_EQ(ports[1].wiring.fromDtr, Msr::kDsr | Msr::kDcd);
  // A port's name picks its stream, whatever the case of its letters. Different streams matter
  // because a --line seed goes to both ends of a cable, as seed=7 does in the option rows below.
  EXPECT_NE(FaultStream("COM1"), FaultStream("COM2"));
  EXPECT_EQ(FaultStream("com1"), FaultStream("COM1"));
}

TEST(LineFaultValues, WiringsNameOutputsAndInputs) {
  // The mapping's fields run DTR, RTS, OUT1, OUT2, each holding the inputs that output drives. In
  // the OUT1-RI+out2-dcd+rts-cts+rts-dsr row DTR drives nothing, RTS is named twice and so gathers
  // CTS and DSR, and letter case and pair order make no difference.
  const struct {
    const char* text;
    bool ok;
    LineMapping wiring;
  } kWirings[] = {
      {"null-modem", true, {Msr::kDsr | Msr::kDcd, Msr::kCts, 0, 0}},
      {"none", true, {}},
      {"dtr-ri", true, {Msr::kRi, 0, 0, 0}},
      {"OUT1-RI+out2-dcd+rts-cts+rts-dsr", true, {0, Msr::kCts | Msr::kDsr, Msr::kRi, Msr::kDcd}},
      {"", false, {}},
      {"dtr", false, {}},
      {"dtr-dtr", false, {}},
      {"cts-rts", false, {}},
      {"dtr-ri++rts-cts", false, {}},
  };
  for (const auto& w : kWirings) {
    LineMapping got{};
    std::string why;
    // A wrong verdict ends the test here, since the mapping means nothing after a refusal.
    ASSERT_EQ(ParseWiring(w.text, &got, &why), w.ok) << w.text;
    if (!w.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(got.fromDtr, w.wiring.fromDtr) << w.text;
    EXPECT_EQ(got.fromRts, w.wiring.fromRts) << w.text;
    EXPECT_EQ(got.fromOut1, w.wiring.fromOut1) << w.text;
    EXPECT_EQ(got.fromOut2, w.wiring.fromOut2) << w.text;
  }
}

struct OptionCase {
  std::string line;
  const char* refusal;  // a part of the error; null: taken
  // Then these host values (port, name, value as a text or dword:N).
  std::vector<std::vector<std::string>> values;
};

// Reads a value back with its type visible: a text comes back as it is, a number with "dword:" in
// front, so a seed stored as the text "7" would not match "dword:7". An absent value gives
// "(none)", which lets a row state that a port was left alone.
std::string HostValue(const std::string& port, const std::string& name) {
  const std::string key = "Host\\Ports\\" + port;
  if (auto text = host::ReadRegistryString(key, name)) return *text;
  if (auto number = host::ReadRegistryDword(key, name)) return "dword:" + std::to_string(*number);
  return "(none)";
}

// Options after null:COM2 are written to both ends of the cable, while those after loop go to COM1
// alone. Accepted rows are checked in the registry loaded from the edited text, refused ones by
// part of the error.
TEST(LineFaultOptions, FollowTheEndpointAndAreChecked) {
  // The refused seeds -1 and 4294967296 lie just outside what a dword holds, 0 to 2^32 - 1.
  const OptionCase kCases[] = {
      {"COM1=null:COM2,ber=1e-5,seed=7",
       nullptr,
       {{"COM1", "BitErrorRate", "1e-5"},
        {"COM1", "FaultSeed", "dword:7"},
        {"COM2", "BitErrorRate", "1e-5"},
        {"COM2", "FaultSeed", "dword:7"}}},
      {"COM1=loop,drop=0.1,wiring=dtr-ri,clock=-2",
       nullptr,
       {{"COM1", "DropRate", "0.1"}, {"COM1", "Wiring", "dtr-ri"}, {"COM1", "ClockOffset", "-2"},
        {"COM2", "DropRate", "(none)"}}},
      {"COM1=null:COM2,OVERRUN=0.5,break=0.01,glitch=1", nullptr,
       {{"COM2", "OverrunRate", "0.5"}, {"COM2", "BreakRate", "0.01"}, {"COM2", "GlitchRate", "1"}}},
      {"COM1=null:COM2,ber=2", "--line COM1=null:COM2,ber=2: ber=2: a probability from 0 to 1", {}},
      {"COM1=null:COM2,seed=-1", "seed=-1: a seed from 0 to 4294967295", {}},
      {"COM1=null:COM2,seed=4294967296", "a seed from 0", {}},
      {"COM1=null:COM2,clock=x", "clock=x: the receiver's clock", {}},
      {"COM1=null:COM2,wiring=dtr", "wiring=dtr: \"dtr\" is no OUT-IN pair", {}},
      {"COM1=null:COM2,color=red", "\"color\" is no line option", {}},
      {"COM1=null:COM2,ber", "\"ber\": expected NAME=VALUE", {}},
      {"COM1=null:COM2,", "a ',' with no option after it", {}},
      {"COM1=null:COM2,ber=0.1,", "a ',' with no option after it", {}},
      {"COM1=pty,wiring=dtr-ri", "only a loopback plug or a null-modem cable has a wiring", {}},
  };
  for (const OptionCase& c : kCases) {
    ServeRequest request;
    request.lines = {c.line};
    std::string edited;
    std::vector<std::string> notes;
    std::string error;
    const bool ok = EditConfiguration(kDefaultConfig, "default", request, &edited, &notes, &error);
    if (c.refusal != nullptr) {
      EXPECT_FALSE(ok) << c.line;
      EXPECT_NE(error.find(c.refusal), std::string::npos) << c.line << ": " << error;
      continue;
    }
    ASSERT_TRUE(ok) << c.line << ": " << error;
    // The edited text is what the host is built from: it must load alone.
    std::string reload;
    ASSERT_TRUE(host::LoadRegistryText(edited, "edited", &reload)) << reload;
    // Each inner list must have exactly three entries, port, name and expected value, as they are
    // indexed unchecked.
    for (const auto& v : c.values) EXPECT_EQ(HostValue(v[0], v[1]), v[2]) << c.line << ": " << v[0] << " " << v[1];
  }
}

}  // namespace
}  // namespace tools
