// The helpers' own promises where a fault would hide in every test that uses
// them: a port's keys read back as built, and the patterns as named.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/host/registry.h"
#include "tests/support/byte_patterns.h"
#include "tests/support/registry_text.h"

namespace {

using test_support::PortKeys;

// One value the registry must hold after the load. The check goes by whether number is set, not by
// its value, so an expected 0 (as for "Paced") is still compared as a number.
struct Value {
  const char* key;
  const char* name;
  std::optional<DWORD> number;  // else text
  const char* text;
};

// One built registry text and the values to find in it. The name becomes part of the test's name,
// so it must be unique and made of letters and digits; it also names the text in the loader's
// errors.
struct KeysCase {
  const char* name;
  std::string registry;
  std::vector<Value> values;
};

const char* const kCom1 = "Drivers\\BuiltIn\\Serial1";
const char* const kCom2 = "Drivers\\BuiltIn\\Serial2";

// Values that a case does not list go unchecked. The third case sets IoBase to 0x1090 and then to
// 0x10A0 and expects the later one.
std::vector<KeysCase> Cases() {
  return {
      {"StandardCom1OnALoopback",
       PortKeys(1).AtStandardPlace().Loopback().Host("Paced", 0).Text(),
       {{kCom1, "Prefix", {}, "COM"},
        {kCom1, "Index", 1, ""},
        {kCom1, "DeviceArrayIndex", 1, ""},
        {kCom1, "IoBase", 0x3F8, ""},
        {kCom1, "Irq", 4, ""},
        {kCom1, "SysIntr", 0x14, ""},
        {"Host\\Ports\\COM1", "Line", {}, "loopback"},
        {"Host\\Ports\\COM1", "Paced", 0, ""}}},
      {"SharedInterruptCom2OnACable",
       PortKeys(2).AtStandardPlace().SharedIsr().NullModemTo("COM1").Text(),
       {{kCom2, "DeviceArrayIndex", 0, ""},
        {kCom2, "IoBase", 0x2F8, ""},
        {kCom2, "Irq", 3, ""},
        {kCom2, "SysIntr", 0x13, ""},
        {kCom2, "IsrDll", {}, "isr16550.dll"},
        {kCom2, "IsrHandler", {}, "ISRHandler"},
        {"Host\\Ports\\COM2", "Line", {}, "null-modem"},
        {"Host\\Ports\\COM2", "Peer", {}, "COM1"}}},
      {"AnotherPrefixAndAValueSetTwice",
       PortKeys(9, "TTY", 1).Device("IoBase", 0x1090).Device("RxBufferSize", 0x4000).Device("IoBase", 0x10A0).Text(),
       {{"Drivers\\BuiltIn\\Serial9", "Prefix", {}, "TTY"},
        {"Drivers\\BuiltIn\\Serial9", "Index", 1, ""},
        {"Drivers\\BuiltIn\\Serial9", "IoBase", 0x10A0, ""},
        {"Drivers\\BuiltIn\\Serial9", "RxBufferSize", 0x4000, ""}}},
      {"LinesAsTheyStand",
       PortKeys(1).AtStandardPlace().DeviceLines("\"WaterMarker\"=dword:1\n").HostText("Uart", "qemu").Text(),
       {{kCom1, "WaterMarker", 1, ""}, {"Host\\Ports\\COM1", "Uart", {}, "qemu"}}},
  };
}

class PortKeysText : public ::testing::TestWithParam<KeysCase> {};

TEST_P(PortKeysText, ReadsBackAsBuilt) {
  const KeysCase& c = GetParam();
  // The registry is shared by the whole process: without this, a value left by an earlier test
  // could pass for one that the builder failed to write.
  host::ClearRegistry();
  std::string error;
  // A text that does not load ends the test here, since each lookup below would only fail again
  // for the same reason.
  ASSERT_TRUE(host::LoadRegistryText(c.registry, c.name, &error)) << error << "\n" << c.registry;
  for (const Value& v : c.values) {
    if (v.number) {
      EXPECT_EQ(host::ReadRegistryDword(v.key, v.name), v.number) << v.key << " " << v.name;
    } else {
      EXPECT_EQ(host::ReadRegistryString(v.key, v.name), std::string(v.text)) << v.key << " " << v.name;
    }
  }
  host::ClearRegistry();
}

INSTANTIATE_TEST_SUITE_P(Cases, PortKeysText, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<KeysCase>& info) { return std::string(info.param.name); });

TEST(BytePatterns, CountingStepsAndWraps) {
  EXPECT_EQ(test_support::CountingPattern(4, 0xFE), (std::vector<std::uint8_t>{0xFE, 0xFF, 0x00, 0x01}));
  EXPECT_EQ(test_support::CountingPattern(4, 3, 7), (std::vector<std::uint8_t>{3, 10, 17, 24}));
  EXPECT_EQ(test_support::CountingPattern(3, 200, 37), (std::vector<std::uint8_t>{200, 237, 18}));
}

TEST(BytePatterns, StreamsOfOneSeedDifferAndRepeat) {
  EXPECT_EQ(test_support::Pattern(64, 5), test_support::Pattern(64, 5));
  // Length, seed and limit are equal here, so the last argument alone must make the bytes differ.
  EXPECT_NE(test_support::Pattern(64, 5, 0xFF, 1), test_support::Pattern(64, 5, 0xFF, 7));
  for (std::uint8_t b : test_support::Pattern(256, 3, 0x7F)) EXPECT_LE(b, 0x7F);
  // 0x20 to 0x7E are the printable ASCII characters, space included. The cast makes a failure
  // print the byte's number instead of the character.
  for (std::uint8_t b : test_support::PrintablePattern(512, 9)) {
    EXPECT_TRUE(b >= 0x20 && b <= 0x7E) << static_cast<int>(b);
  }
}

}  // namespace
