/*
 * Turns registry file text into a flat list of key and value entries, and a key tree back into
 * such text. ParseRegistryText cuts the text into lines and feeds them in order to one Parser,
 * which remembers the current section, so a value line belongs to the last section above it. The
 * first bad line stops the parse and leaves the caller's list as it was. FormatRegistry walks the
 * tree and escapes value names and texts in the way the parser undoes.
 */
#include "platform/host/registry_file.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/host/registry.h"
#include "platform/host/wide_text.h"

namespace host {
namespace {

constexpr const char* kRootName = "HKEY_LOCAL_MACHINE";
// What loaded comes back from a dump within the line's bound: a key of the
// deepest and longest names, a value whose name and text are all escapes.
static_assert(sizeof "[HKEY_LOCAL_MACHINE]" + kMaxRegistryKeyDepth * (1 + kMaxRegistryNameBytes) <=
                  kMaxRegistryLineBytes,
              "a dumped key fits on a line");
// With the present limits this is 512 + 1 + 8192 = 8705 bytes. The limits count unescaped bytes,
// hence the doubling.
static_assert((2 + 2 * kMaxRegistryNameBytes) + 1 + (2 + 2 * kMaxRegistryTextBytes) <= kMaxRegistryLineBytes,
              "a dumped value fits on a line");

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// True when what follows `at` is only blanks or a comment.
bool OnlyCommentFrom(const std::string& line, std::size_t at) {
  while (at < line.size() && IsBlank(line[at])) ++at;
  return at == line.size() || line[at] == ';';
}

// Reads a quoted text starting at line[at] == '"'; at ends after the closing quote.
bool ReadQuoted(const std::string& line, std::size_t& at, std::string* text) {
  ++at;
  text->clear();
  while (at < line.size()) {
    const char c = line[at++];
    if (c == '"') return true;
    // Only these two pairs are escapes: "a\b" keeps its backslash, while in "C:\dir\" the last
    // quote is taken as text and the value ends unclosed.
    if (c == '\\' && at < line.size() && (line[at] == '\\' || line[at] == '"')) {
      *text += line[at++];
    } else {
      *text += c;
    }
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds what must last from line to line: the current key and whether a section has been seen. It
// refers to the caller's source name and list, so both must outlive it.
class Parser {
 public:
  Parser(const std::string& sourceName, std::vector<RegistryFileEntry>* entries)
      : sourceName_(sourceName), entries_(entries) {}

  bool ParseLine(const std::string& rawLine, int lineNumber, std::string* error) {
    lineNumber_ = lineNumber;
    error_ = error;
    const std::string line = Trim(rawLine);
    if (line.empty() || line[0] == ';') return true;
    if (line[0] == '[') return ParseSection(line);
    if (line[0] == '"') return ParseValue(line);
    return Fail("expected a [key] section, a \"name\"=value line or a ; comment");
  }

 private:
  bool Fail(const std::string& reason) {
    if (error_ != nullptr) *error_ = sourceName_ + ":" + std::to_string(lineNumber_) + ": " + reason;
    return false;
  }

  // For a value whose name was read: the key and the name lead the reason.
  bool FailValue(const std::string& name, const std::string& reason) {
    return Fail("[" + KeyText() + "] \"" + name + "\": " + reason);
  }

  std::string KeyText() const {
    std::string text = kRootName;
    for (const std::string& part : currentKey_) text += "\\" + part;
    return text;
  }

  bool ParseSection(const std::string& line) {
    const std::size_t close = line.rfind(']');
    if (close == std::string::npos || !OnlyCommentFrom(line, close + 1)) return Fail("section without a closing ]");
    const std::string path = Trim(line.substr(1, close - 1));
    if (!path.empty() && path[0] == '-') return Fail("deleting a key is not supported");
    KeyPath parts = SplitKeyPath(path, false);
    // Blanks around a backslash belong to no name: kept, a name written
    // with one would not come back the same from a dump.
    for (std::string& part : parts) part = Trim(part);
    // A part of nothing but blanks is empty after the trimming and would otherwise become a key
    // without a name.
    parts.erase(std::remove(parts.begin(), parts.end(), std::string()), parts.end());
    if (parts.empty() || FoldCase(parts.front()) != FoldCase(kRootName)) {
      return Fail("section is not under HKEY_LOCAL_MACHINE");
    }
    // An entry's key is relative to the root: [HKEY_LOCAL_MACHINE\Drivers\Serial1] leaves two
    // parts and counts as two levels, and the root alone leaves none.
    parts.erase(parts.begin());
    if (parts.size() > kMaxRegistryKeyDepth) {
      return Fail("key is " + std::to_string(parts.size()) + " levels deep, more than " +
                  std::to_string(kMaxRegistryKeyDepth) + " below HKEY_LOCAL_MACHINE");
    }
    for (const std::string& part : parts) {
      if (part.size() > kMaxRegistryNameBytes) {
        return Fail("key name \"" + part.substr(0, 16) + "...\" is longer than " +
                    std::to_string(kMaxRegistryNameBytes) + " bytes");
      }
    }
    currentKey_ = parts;
    inSection_ = true;
    // An entry without a value, so that a section with no value lines still reaches the list as a
    // key.
    RegistryFileEntry entry;
    entry.key = currentKey_;
    entries_->push_back(std::move(entry));
    return true;
  }

  bool ParseValue(const std::string& line) {
    if (!inSection_) return Fail("value before any [key] section");
    std::size_t at = 0;
    RegistryFileEntry entry;
    entry.key = currentKey_;
    entry.hasValue = true;
    if (!ReadQuoted(line, at, &entry.value.name)) return Fail("value name without a closing quote");
    if (entry.value.name.size() > kMaxRegistryNameBytes) {
      return Fail("value name \"" + entry.value.name.substr(0, 16) + "...\" is longer than " +
                  std::to_string(kMaxRegistryNameBytes) + " bytes");
    }
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (at == line.size() || line[at] != '=') return FailValue(entry.value.name, "expected = after the value name");
    ++at;
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (at < line.size() && line[at] == '"') {
      entry.value.type = REG_SZ;
      if (!ReadQuoted(line, at, &entry.value.text)) {
        return FailValue(entry.value.name, "text value without a closing quote");
      }
      if (entry.value.text.size() > kMaxRegistryTextBytes) {
        return FailValue(entry.value.name, "text value is longer than " + std::to_string(kMaxRegistryTextBytes) +
                                               " bytes");
      }
    } else if (FoldCase(line.substr(at, 6)) == "dword:") {
      at += 6;
      entry.value.type = REG_DWORD;
      int digits = 0;
      for (; at < line.size() && HexDigit(line[at]) >= 0; ++at, ++digits) {
        // Stops a ninth digit before the shift, which would push the first one out of the 32 bits.
        // For 1f the number goes 1, then 1 * 16 + 15 = 31.
        if (digits == 8) return FailValue(entry.value.name, "dword value has more than 8 hex digits");
        entry.value.number = (entry.value.number << 4) | static_cast<DWORD>(HexDigit(line[at]));
      }
      if (digits == 0) return FailValue(entry.value.name, "dword value without hex digits");
    } else {
      return FailValue(entry.value.name, "unsupported value type (only dword:hex and \"text\")");
    }
    // Also catches a bad digit: in dword:12zz the loop ends at the first z with two digits read,
    // and the rest is refused here.
    if (!OnlyCommentFrom(line, at)) return FailValue(entry.value.name, "unexpected text after the value");
    entries_->push_back(std::move(entry));
    return true;
  }

  const std::string& sourceName_;
  std::vector<RegistryFileEntry>* entries_;
  std::string* error_ = nullptr;
  int lineNumber_ = 0;
  bool inSection_ = false;
  KeyPath currentKey_;
};

std::string Quote(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

void FormatValues(const KeyNode& node, const std::string& path, std::string* out) {
  *out += "[" + path + "]\n";
  for (const auto& entry : node.values) {
    const RegistryValue& value = entry.second;
    *out += Quote(value.name) + "=";
    if (value.type == REG_DWORD) {
      char number[16];
      std::snprintf(number, sizeof number, "dword:%08x", static_cast<unsigned>(value.number));
      *out += number;
    } else {
      *out += Quote(value.text);
    }
    *out += "\n";
  }
  *out += "\n";
}

// Each key, then its subkeys in order. One path text is lengthened and cut
// back as the walk goes down and up, and the walk keeps its own list of
// keys to visit: time and memory grow with the tree, not with its depth
// squared, and a deep tree needs no deep stack.
void FormatKey(const KeyNode& top, const std::string& path, std::string* out) {
  struct Pending {
    const KeyNode* node;
    std::size_t parentLength;  // of the path text, for a subkey
  };
  std::string walked = path;
  // The npos marks the top key, whose path is given whole and must be neither cut nor lengthened.
  std::vector<Pending> pending{{&top, std::string::npos}};
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (next.parentLength != std::string::npos) {
      // Cuts back to the parent's path before adding this name: after HKEY_LOCAL_MACHINE\A\B, the
      // sibling C cuts to 20 bytes and gives HKEY_LOCAL_MACHINE\A\C. Only keys below the same
      // parent have been walked since the parent itself, so its path is still the front of the
      // text.
      walked.resize(next.parentLength);
      walked += "\\" + next.node->name;
    }
    FormatValues(*next.node, walked, out);
    // Pushed in reverse because the last one pushed is visited first; subkeys then come out in
    // their stored order, each with its whole subtree before the next.
    for (auto subkey = next.node->subkeys.rbegin(); subkey != next.node->subkeys.rend(); ++subkey) {
      pending.push_back({subkey->second.get(), walked.size()});
    }
  }
}

}  // namespace

bool ParseRegistryText(const std::string& text, const std::string& sourceName, std::vector<RegistryFileEntry>* entries,
                       std::string* error) {
  std::vector<RegistryFileEntry> parsed;
  Parser parser(sourceName, &parsed);
  std::size_t start = 0;
  // Skips a UTF-8 byte order mark, which would otherwise stand before the first line's opening
  // character and get that line refused.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  int lineNumber = 1;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t length = end - start;
    // Accepts CRLF line ends. The length test keeps an empty line from looking at a byte before
    // its own start.
    if (length > 0 && text[end - 1] == '\r') --length;
    // Tested before the line is copied, so an overlong one costs no more than the search for its
    // end.
    if (length > kMaxRegistryLineBytes) {
      if (error != nullptr) {
        *error = sourceName + ":" + std::to_string(lineNumber) + ": line is longer than " +
                 std::to_string(kMaxRegistryLineBytes) + " bytes";
      }
      return false;
    }
    const std::string line = text.substr(start, length);
    if (!parser.ParseLine(line, lineNumber, error)) return false;
    // Without a final newline, end is the text's size and start moves past it, which ends the
    // loop; with one, no extra empty line follows.
    start = end + 1;
    ++lineNumber;
  }
  *entries = std::move(parsed);
  return true;
}

std::string FormatRegistry(const KeyNode& root) {
  std::string out;
  // Values on the root need a section for the root itself. Without them that section is left out,
  // each top subkey starts a walk of its own, and an empty tree gives an empty text.
  if (!root.values.empty()) {
    FormatKey(root, kRootName, &out);
    return out;
  }
  for (const auto& subkey : root.subkeys) {
    FormatKey(*subkey.second, std::string(kRootName) + "\\" + subkey.second->name, &out);
  }
  return out;
}

}  // namespace host
