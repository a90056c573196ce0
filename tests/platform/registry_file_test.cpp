/*
 * Checks the text format in which the host's registry is loaded and dumped: what parses, what is
 * refused and with which message, and that a dump loads back into the same tree. The registry is
 * one tree shared by the whole process, so the fixture empties it before each test, and tests that
 * reload a dump empty it again in between. The parameterised malformed cases go through a real
 * file, whose path must then open the error message. Malformed and oversized input must also leave
 * an empty dump, since a refused text may not change the tree.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host/registry.h"

namespace {

class RegistryFile : public ::testing::Test {
 protected:
  void SetUp() override { host::ClearRegistry(); }
  // directory_ is set only once WriteFile has made a directory, so tests without a file skip this.
  // The file goes first because rmdir removes only an empty directory.
  void TearDown() override {
    if (!directory_.empty()) {
      std::remove(path_.c_str());
      rmdir(directory_.c_str());
    }
  }
  // Answers an empty string when no directory could be made; callers must check that before using
  // the path.
  std::string WriteFile(const std::string& text) {
    // mkdtemp writes the unique name over the six X characters, so this has to be a writable
    // array.
    char pattern[] = "/tmp/registry-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return "";
    directory_ = made;
    path_ = directory_ + "/serial.reg";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path_) << text;
    return path_;
  }

 private:
  std::string directory_;
  std::string path_;
};

TEST_F(RegistryFile, LoadsSectionsValuesAndCommentsCaseInsensitively) {
  // The second section names the first one's key in lower case, so its "IRQ" must overwrite "Irq":
  // 4 becomes 5 rather than a second value appearing.
  const std::string text =
      "; the first port\r\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial1]   ; trailing comment\n"
      "   \"Irq\" = dword:4\n"
      "\"IoBase\"=dword:3F8 ; COM1\n"
      "\"IsrDll\"=\"isr16550.dll\"\n"
      "\"Key\"=\"Drivers\\\\BuiltIn \\\"quoted\\\" \\n\"\n"
      "[hkey_local_machine\\drivers\\builtin\\serial1]\n"
      "\"IRQ\"=dword:5\n";
  std::string error;
  ASSERT_TRUE(host::LoadRegistryText(text, "ports.reg", &error)) << error;
  EXPECT_EQ(host::ReadRegistryDword("Drivers\\BuiltIn\\Serial1", "irq"), DWORD{5});
  // The digits after dword: are hexadecimal and may be fewer than eight. Reading works with the
  // root name in front or without it.
  EXPECT_EQ(host::ReadRegistryDword("HKEY_LOCAL_MACHINE\\DRIVERS\\BUILTIN\\SERIAL1", "IoBase"), DWORD{0x3F8});
  EXPECT_EQ(host::ReadRegistryString("Drivers\\BuiltIn\\Serial1", "IsrDll"), std::string("isr16550.dll"));
  // \\ and \" are escapes; any other backslash stays.
  EXPECT_EQ(host::ReadRegistryString("Drivers\\BuiltIn\\Serial1", "Key"), std::string("Drivers\\BuiltIn \"quoted\" \\n"));
  // One subkey, in the spelling that created it: the lower-case section added no twin.
  EXPECT_EQ(host::ListRegistrySubkeys("Drivers\\BuiltIn"), std::vector<std::string>{"Serial1"});
}

TEST_F(RegistryFile, DumpLoadsBackIntoTheSameTree) {
  host::SetRegistryDword("Drivers\\BuiltIn\\Serial1", "Irq", 4);
  // The value C"O\M holds both characters that the dump has to escape.
  host::SetRegistryString("Drivers\\BuiltIn\\Serial1", "Prefix", "C\"O\\M");
  // A key without values or subkeys survives only if the dump writes a section for it.
  host::CreateRegistryKey("Drivers\\Active");
  const std::string dump = host::DumpRegistry();
  host::ClearRegistry();
  std::string error;
  ASSERT_TRUE(host::LoadRegistryText(dump, "dump", &error)) << error << "\n" << dump;
  EXPECT_EQ(host::DumpRegistry(), dump);
  EXPECT_TRUE(host::RegistryKeyExists("Drivers\\Active"));
  EXPECT_EQ(host::ReadRegistryString("Drivers\\BuiltIn\\Serial1", "Prefix"), std::string("C\"O\\M"));
}

struct MalformedCase {
  const char* text;
  int line;
  const char* reason;
};

// gtest finds this by argument type and prints the reason instead of the struct's raw bytes.
void PrintTo(const MalformedCase& param, std::ostream* out) { *out << param.reason; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MalformedRegistryFile : public RegistryFile, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedRegistryFile, IsRefusedWholeNamingFileAndLine) {
  const MalformedCase& param = GetParam();
  // A valid key and value come first, so a loader that stored entries while still parsing would
  // leave Good behind and fail the checks below.
  const std::string text = std::string("[HKEY_LOCAL_MACHINE\\Good]\n\"Loaded\"=dword:1\n") + param.text;
  const std::string path = WriteFile(text);
  ASSERT_FALSE(path.empty());
  std::string error;
  ASSERT_FALSE(host::LoadRegistryFile(path, &error));
  // rfind with position 0 matches only at the start, so the message must begin with "path:line: ".
  EXPECT_EQ(error.rfind(path + ":" + std::to_string(param.line) + ": ", 0), 0u) << error;
  EXPECT_NE(error.find(param.reason), std::string::npos) << error;
  EXPECT_FALSE(host::RegistryKeyExists("Good")) << "nothing of the file is loaded";
  EXPECT_EQ(host::DumpRegistry(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, MalformedRegistryFile,
    ::testing::Values(MalformedCase{"[HKEY_LOCAL_MACHINE\\Open\n", 3, "closing ]"},
                      MalformedCase{"[HKEY_CURRENT_USER\\Software]\n", 3, "HKEY_LOCAL_MACHINE"},
                      MalformedCase{"[-HKEY_LOCAL_MACHINE\\Good]\n", 3, "not supported"},
                      MalformedCase{"\n; fine\n\"Irq\"=dword:\n", 5, "without hex digits"},
                      MalformedCase{"\"Irq\"=dword:123456789\n", 3, "more than 8"},
                      MalformedCase{"\"Irq\"=dword:12g\n", 3, "unexpected text"},
                      MalformedCase{"\"Irq\"=hex:01,02\n", 3, "unsupported value type"},
                      MalformedCase{"\"Name\"=\"open text\n", 3, "closing quote"},
                      MalformedCase{"\"Name=\"x\"\n", 3, "expected ="},
                      MalformedCase{"\"Name\"\n", 3, "expected ="},
                      MalformedCase{"Irq=dword:1\n", 3, "expected a [key] section"},
                      MalformedCase{"\"A\"=\"b\" extra\n", 3, "unexpected text"}));

// Builds a section line with that many levels below the root: DeepKey(2) gives
// [HKEY_LOCAL_MACHINE\a\a].
std::string DeepKey(std::size_t levels, const std::string& name = "a") {
  std::string key = "[HKEY_LOCAL_MACHINE";
  for (std::size_t i = 0; i < levels; ++i) key += "\\" + name;
  return key + "]\n";
}

// Files come from users and other programs: what would cost without bound
// is refused, by file and line, before anything is built from it.
TEST_F(RegistryFile, SizesBeyondTheirBoundsAreRefused) {
  // Each text passes one bound while its line number shows where it was caught. Ten thousand
  // levels take two bytes each, about 20000 in all, so the line length stops them before the depth
  // is looked at. The long line is a comment, which counts against the bound like any other.
  const struct {
    const char* name;
    std::string text;
    int line;
    const char* reason;
  } kCases[] = {
      {"a key too deep", "; deep\n" + DeepKey(host::kMaxRegistryKeyDepth + 1), 2, "levels deep"},
      {"ten thousand levels", DeepKey(10000), 1, "longer than 16384 bytes"},
      {"a long line", "[HKEY_LOCAL_MACHINE\\A]\n; " + std::string(host::kMaxRegistryLineBytes, 'x') + "\n", 2,
       "longer than 16384 bytes"},
      {"a long key name", DeepKey(1, std::string(host::kMaxRegistryNameBytes + 1, 'k')), 1, "key name"},
      {"a long value name",
       DeepKey(1) + "\"" + std::string(host::kMaxRegistryNameBytes + 1, 'v') + "\"=dword:1\n", 2, "value name"},
      {"a long text", DeepKey(1) + "\"T\"=\"" + std::string(host::kMaxRegistryTextBytes + 1, 't') + "\"\n", 2,
       "text value is longer"},
  };
  for (const auto& c : kCases) {
    std::string error;
    EXPECT_FALSE(host::LoadRegistryText(c.text, "big.reg", &error)) << c.name;
    EXPECT_EQ(error.rfind("big.reg:" + std::to_string(c.line) + ": ", 0), 0u) << c.name << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    // Nothing clears the registry between cases, so this also relies on the earlier ones having
    // left nothing.
    EXPECT_EQ(host::DumpRegistry(), "") << c.name;
  }
}

// The largest of everything that loads comes back whole from a dump.
TEST_F(RegistryFile, TheLargestThatLoadsDumpsAndLoadsAgain) {
  const std::string name(host::kMaxRegistryNameBytes, 'n');
  // Each escaped character takes two bytes in the file: 254 backslashes and \" make a value name
  // of 128 characters, and 4094 backslashes make a text of 2047. The second section names an
  // ancestor of the first, half as deep, which already exists by then.
  const std::string text = DeepKey(host::kMaxRegistryKeyDepth, name) + "\"" + std::string(2 * 127, '\\') + "\\\"" +
                           "\"=\"" + std::string(2 * 2047, '\\') + "\"\n" + DeepKey(host::kMaxRegistryKeyDepth / 2, name);
  std::string error;
  ASSERT_TRUE(host::LoadRegistryText(text, "large.reg", &error)) << error;
  const std::string dumped = host::DumpRegistry();
  host::ClearRegistry();
  ASSERT_TRUE(host::LoadRegistryText(dumped, "dump", &error)) << error;
  EXPECT_EQ(host::DumpRegistry(), dumped);
}

// A tree made in code is not bounded by a file's limits: it is written out
// key by key, each before its subkeys, without a stack as deep as the tree.
TEST_F(RegistryFile, ADeepTreeMadeInCodeIsWrittenOutInOrder) {
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "\\k";
  // B is made before A, and A\Y before A\X, so the expected output can only come from sorting, not
  // from the order of creation.
  host::SetRegistryDword("B" + deep, "V", 1);
  host::SetRegistryDword("A\\Y", "V", 2);
  host::SetRegistryDword("A\\X\\Z", "V", 3);
  const std::string dumped = host::DumpRegistry();
  // Parents that were only implied, such as A and A\X, get sections of their own with no values.
  EXPECT_EQ(dumped.rfind("[HKEY_LOCAL_MACHINE\\A]\n\n[HKEY_LOCAL_MACHINE\\A\\X]\n\n[HKEY_LOCAL_MACHINE\\A\\X\\Z]\n"
                         "\"V\"=dword:00000003\n\n[HKEY_LOCAL_MACHINE\\A\\Y]\n\"V\"=dword:00000002\n\n"
                         "[HKEY_LOCAL_MACHINE\\B]\n\n[HKEY_LOCAL_MACHINE\\B\\k]\n\n",
                         0),
            0u)
      << dumped.substr(0, 300);
  const std::string last = "[HKEY_LOCAL_MACHINE\\B" + deep + "]\n\"V\"=dword:00000001\n\n";
  // Keeps the subtraction below from wrapping around if the dump is too short.
  ASSERT_GE(dumped.size(), last.size());
  EXPECT_EQ(dumped.substr(dumped.size() - last.size()), last);
}

TEST_F(RegistryFile, ValueBeforeAnySectionIsRefused) {
  std::string error;
  EXPECT_FALSE(host::LoadRegistryText("\"Irq\"=dword:4\n", "text", &error));
  // The name passed in stands where a path would, so text that never was a file is reported the
  // same way.
  EXPECT_EQ(error, "text:1: value before any [key] section");
}

TEST_F(RegistryFile, MissingFileIsAnError) {
  std::string error;
  EXPECT_FALSE(host::LoadRegistryFile("/nonexistent/dir/none.reg", &error));
  EXPECT_NE(error.find("/nonexistent/dir/none.reg"), std::string::npos);
}

// Found by fuzzing: a blank beside a backslash made a key that came back
// from a dump as another one.
TEST_F(RegistryFile, BlanksAroundBackslashesBelongToNoName) {
  std::string error;
  // Blanks at the ends of a name are dropped and the level made of one blank vanishes, which
  // leaves Drivers\BuiltIn.
  ASSERT_TRUE(host::LoadRegistryText("[HKEY_LOCAL_MACHINE\\Drivers \\ \\BuiltIn ]\n\"A\"=dword:1\n", "text", &error))
      << error;
  EXPECT_EQ(host::ReadRegistryDword("Drivers\\BuiltIn", "A"), 1u);
  const std::string dumped = host::DumpRegistry();
  host::ClearRegistry();
  ASSERT_TRUE(host::LoadRegistryText(dumped, "dump", &error)) << error;
  EXPECT_EQ(host::DumpRegistry(), dumped);
}

TEST_F(RegistryFile, DeletingAKeyRemovesItsSubtree) {
  host::SetRegistryDword("A\\B\\C", "V", 1);
  host::SetRegistryDword("A\\D", "V", 2);
  // The lower-case path must find A\B. Its sibling A\D stays, and a second delete answers false
  // because the key is gone.
  EXPECT_TRUE(host::DeleteRegistryKey("a\\b"));
  EXPECT_FALSE(host::RegistryKeyExists("A\\B\\C"));
  EXPECT_EQ(host::ReadRegistryDword("A\\D", "V"), DWORD{2});
  EXPECT_FALSE(host::DeleteRegistryKey("A\\B"));
  EXPECT_TRUE(host::DeleteRegistryValue("A\\D", "v"));
  EXPECT_EQ(host::ReadRegistryDword("A\\D", "V"), std::nullopt);
}

}  // namespace
