// The rules of hw_entry_rules.h are the notes of hw_function_table.h: the
// header is read here, each entry's notes taken apart (runs, holds, blocks,
// null) and held against the entry's rule, so that neither can change alone.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "driver/core/hw_entry_rules.h"
#include "tests/support/fake_hardware.h"
#include "tests/support/hw_rule_checks.h"

namespace {

struct DeclaredEntry {
  std::string name;
  std::string notes;  // the comment block above it, joined (shared by a group)
};

// The entries of struct HwFunctionTable in declaration order.
std::vector<DeclaredEntry> ReadDeclaredEntries() {
  // A header that cannot be opened gives an empty list, which the size check in the test reports.
  std::ifstream file(HW_FUNCTION_TABLE_HEADER);
  std::vector<DeclaredEntry> entries;
  std::string line;
  bool inTable = false;
  bool lastWasComment = false;
  std::string notes;
  // Matches the function pointer form "(*HwName)(" and captures only the name, without the
  // asterisk.
  const std::regex declaration(R"(\(\*(Hw\w+)\)\()");
  while (std::getline(file, line)) {
    if (!inTable) {
      inTable = line.rfind("struct HwFunctionTable {", 0) == 0;
      continue;
    }
    if (line == "};") break;
    const std::size_t comment = line.find("// ");
    // Only a comment that has the line to itself counts as notes; one that trails code is passed
    // over.
    if (comment != std::string::npos && line.find_first_not_of(' ') == comment) {
      // The first comment line after any other line starts a new block. Declarations that follow
      // without a comment of their own keep the old notes, which is how a group shares them.
      if (!lastWasComment) notes.clear();
      notes += line.substr(comment + 3) + " ";
      lastWasComment = true;
      continue;
    }
    lastWasComment = false;
    std::smatch match;
    if (std::regex_search(line, match, declaration)) entries.push_back({match[1], notes});
  }
  return entries;
}

// The text of a note from its key up to the next key (or the end).
std::string NoteText(const std::string& notes, const std::string& key) {
  // A null key may carry a qualifier before its colon, so callers ask for plain "null" and the key
  // is compared as a prefix.
  static const std::regex keys(R"(\b(runs|holds|blocks|null[^:.]*):)");
  std::smatch match;
  std::string::const_iterator from = notes.begin();
  while (std::regex_search(from, notes.end(), match, keys)) {
    if (match[1].str().rfind(key, 0) == 0) {
      // Kept in a named string because the match results point into it. For "runs:
      // DispatchInterrupts. holds: txLock." and the key "runs", the text is cut before "holds:"
      // and trimmed to "DispatchInterrupts."
      const std::string rest(match[0].second, notes.end());
      std::smatch next;
      const std::string text = std::regex_search(rest, next, keys) ? rest.substr(0, next.position(0)) : rest;
      return std::regex_replace(text, std::regex(R"(^\s+|\s+$)"), "");
    }
    from = match[0].second;
  }
  return "";
}

// Collects the bits of the lock names found as whole words: "readLock, txLock" gives kHwReadLock |
// kHwTxLock, and text that names no lock gives 0.
unsigned LocksNamedIn(const std::string& text) {
  static const struct {
    const char* name;
    unsigned bit;
  } kLocks[] = {{"openLock", kHwOpenLock}, {"readLock", kHwReadLock}, {"writeLock", kHwWriteLock},
                {"intrLock", kHwIntrLock}, {"flowLock", kHwFlowLock}, {"txLock", kHwTxLock}};
  unsigned bits = 0;
  for (const auto& lock : kLocks) {
    if (std::regex_search(text, std::regex(std::string("\\b") + lock.name + "\\b"))) bits |= lock.bit;
  }
  return bits;
}

// The exact text has to be tested first, because it also contains the word the second test looks
// for. Any longer note that mentions the dispatch or the interrupt thread means both contexts
// occur.
HwRuns RunsFrom(const std::string& text) {
  if (text == "DispatchInterrupts.") return HwRuns::InDispatch;
  if (text.find("DispatchInterrupts") != std::string::npos || text.find("interrupt thread") != std::string::npos) {
    return HwRuns::Either;
  }
  return HwRuns::OutsideDispatch;
}

// The full stop or space after "no" keeps words such as "not" from reading as Never. Wording that
// fits neither prefix counts as Bounded.
HwBlocks BlocksFrom(const std::string& text) {
  if (text.rfind("no.", 0) == 0 || text.rfind("no ", 0) == 0) return HwBlocks::Never;
  if (text.rfind("inside a dispatch never", 0) == 0) return HwBlocks::OutsideDispatchOnly;
  return HwBlocks::Bounded;
}

// When answers is false the entry returns nothing and value has no meaning.
struct NullAnswer {
  bool answers;
  DWORD value;
};

// Other text must begin with a decimal number: "87." gives 87. std::stoul throws when there is no
// number, so an unknown wording fails the test instead of passing as 0.
NullAnswer NullAnswerFrom(const std::string& text) {
  if (text.rfind("nothing", 0) == 0) return {false, 0};
  if (text.rfind("all ones", 0) == 0) return {true, 0xFFFFFFFFu};
  if (text.rfind("null", 0) == 0) return {true, 0};
  return {true, static_cast<DWORD>(std::stoul(text))};
}

// Entries are paired by position, so the header's declarations and kHwEntryRules must keep the
// same order.
TEST(HwEntryRules, AreTheNotesOfTheTableHeaderEntryByEntry) {
  const std::vector<DeclaredEntry> declared = ReadDeclaredEntries();
  // Fatal, because the loop indexes declared up to kHwEntryCount.
  ASSERT_EQ(declared.size(), kHwEntryCount) << "read " << HW_FUNCTION_TABLE_HEADER;
  for (std::size_t i = 0; i < kHwEntryCount; ++i) {
    const HwEntryRule& rule = kHwEntryRules[i];
    const DeclaredEntry& entry = declared[i];
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.name, rule.name) << "slot " << i;

    const std::string runs = NoteText(entry.notes, "runs");
    const std::string holds = NoteText(entry.notes, "holds");
    const std::string blocks = NoteText(entry.notes, "blocks");
    const std::string null = NoteText(entry.notes, "null");
    ASSERT_FALSE(runs.empty() || holds.empty() || blocks.empty() || null.empty()) << entry.notes;

    EXPECT_EQ(RunsFrom(runs), rule.runs) << "runs: " << runs;
    // Locks named before "by path" are held on every path, those after it on some. "openLock; by
    // path: intrLock" gives holds = kHwOpenLock and byPath = kHwIntrLock; without the phrase
    // byPath must be 0.
    const std::size_t byPath = holds.find("by path");
    const std::string always = holds.substr(0, byPath);
    const std::string somePaths = byPath == std::string::npos ? "" : holds.substr(byPath);
    EXPECT_EQ(LocksNamedIn(always), rule.holds) << "holds: " << holds;
    EXPECT_EQ(LocksNamedIn(somePaths), rule.byPath) << "holds: " << holds;
    EXPECT_EQ(rule.holds & rule.byPath, 0u);
    EXPECT_EQ((rule.holds | rule.byPath) & kHwNeverHeld, 0u);
    EXPECT_EQ(BlocksFrom(blocks), rule.blocks) << "blocks: " << blocks;
    const NullAnswer answer = NullAnswerFrom(null);
    EXPECT_EQ(answer.answers, rule.answers) << "null: " << null;
    if (answer.answers) {
      EXPECT_EQ(answer.value, rule.nullAnswer) << "null: " << null;
    }
  }
}

// What the rules say of the context must agree with what they say of intrLock.
TEST(HwEntryRules, NameIntrLockExactlyWhereTheyRunInADispatch) {
  // Each equality works both ways: intrLock always held means InDispatch, held by path means
  // Either, and an entry that runs outside a dispatch may name it in neither set.
  for (const HwEntryRule& rule : kHwEntryRules) {
    SCOPED_TRACE(rule.name);
    const bool always = (rule.holds & kHwIntrLock) != 0;
    const bool sometimes = (rule.byPath & kHwIntrLock) != 0;
    EXPECT_EQ(rule.runs == HwRuns::InDispatch, always);
    EXPECT_EQ(rule.runs == HwRuns::Either, sometimes);
  }
}

TEST(HwEntryRules, AreTheFakeHardwaresNullAnswers) {
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // mismatches themselves.
  EXPECT_EQ(hwcheck::NullAnswerMismatches(fake::kFakeHwTable), std::vector<std::string>{});
}

}  // namespace
