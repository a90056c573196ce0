/*
 * Checks the text form of the registry: loading it, refusing malformed input with its position,
 * and dumping a tree so that it loads back the same. The tests share one process-wide registry,
 * which SetUp empties, and reach it through the host functions. Well-formed text is passed in as a
 * string, while the malformed cases go through a temporary file so that the reported path and line
 * can be compared.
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
  // An empty directory_ means that WriteFile made nothing to remove. The file goes first, because
  // rmdir refuses a directory that still has entries.
  void TearDown() override {
    if (!directory_.empty()) {
      std::remove(path_.c_str());
      rmdir(directory_.c_str());
    }
  }
  // Returns the new file's path, or an empty string if no directory could be made. Only one
  // directory is remembered for removal, so a test should call this once.
  std::string WriteFile(const std::string& text) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/registry-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return "";
    directory_ = made;
    path_ = directory_ + "/serial.reg";
    std::ofstream(path_) << text;
    return path_;
  }

 private:
  std::string directory_;
  std::string path_;
};

TEST_F(RegistryFile, LoadsSectionsValuesAndCommentsCaseInsensitively) {
  // The text mixes CRLF and LF, blank lines, indentation, blanks around = and trailing comments.
  // Its last section repeats the first in lower case, so the later value 5 has to replace 4.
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
  // The root name may be given or left out, and dword digits are hexadecimal.
  EXPECT_EQ(host::ReadRegistryDword("HKEY_LOCAL_MACHINE\\DRIVERS\\BUILTIN\\SERIAL1", "IoBase"), DWORD{0x3F8});
  EXPECT_EQ(host::ReadRegistryString("Drivers\\BuiltIn\\Serial1", "IsrDll"), std::string("isr16550.dll"));
  // \\ and \" are escapes; any other backslash stays.
  EXPECT_EQ(host::ReadRegistryString("Drivers\\BuiltIn\\Serial1", "Key"), std::string("Drivers\\BuiltIn \"quoted\" \\n"));
  // A single entry shows that both sections became one key, which kept its first spelling.
  EXPECT_EQ(host::ListRegistrySubkeys("Drivers\\BuiltIn"), std::vector<std::string>{"Serial1"});
}

TEST_F(RegistryFile, DumpLoadsBackIntoTheSameTree) {
  host::SetRegistryDword("Drivers\\BuiltIn\\Serial1", "Irq", 4);
  // The quote and the backslash must be escaped in the dump, or the text would not load back to
  // the same value.
  host::SetRegistryString("Drivers\\BuiltIn\\Serial1", "Prefix", "C\"O\\M");
  // A key without values has to survive the round trip too.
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

// GoogleTest picks this up to print a case by its reason instead of its raw bytes.
void PrintTo(const MalformedCase& param, std::ostream* out) { *out << param.reason; }

class MalformedRegistryFile : public RegistryFile, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedRegistryFile, IsRefusedWholeNamingFileAndLine) {
  const MalformedCase& param = GetParam();
  const std::string text = std::string("[HKEY_LOCAL_MACHINE\\Good]\n\"Loaded\"=dword:1\n") + param.text;
  const std::string path = WriteFile(text);
  ASSERT_FALSE(path.empty());
  std::string error;
  ASSERT_FALSE(host::LoadRegistryFile(path, &error));
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the path and line.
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

TEST_F(RegistryFile, ValueBeforeAnySectionIsRefused) {
  std::string error;
  EXPECT_FALSE(host::LoadRegistryText("\"Irq\"=dword:4\n", "text", &error));
  // The source name given to the loader takes the place of the path in the message.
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
  // Blanks are dropped around each name, and the part between the two backslashes, which holds
  // only a blank, adds no level. The key is therefore Drivers\BuiltIn.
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
  EXPECT_TRUE(host::DeleteRegistryKey("a\\b"));
  EXPECT_FALSE(host::RegistryKeyExists("A\\B\\C"));
  EXPECT_EQ(host::ReadRegistryDword("A\\D", "V"), DWORD{2});
  // The key went with the first delete, so deleting it again answers false.
  EXPECT_FALSE(host::DeleteRegistryKey("A\\B"));
  EXPECT_TRUE(host::DeleteRegistryValue("A\\D", "v"));
  EXPECT_EQ(host::ReadRegistryDword("A\\D", "V"), std::nullopt);
}

}  // namespace
