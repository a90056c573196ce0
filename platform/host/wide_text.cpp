/*
 * Converts text between wide strings, UTF-8 and UTF-16 one code point at a time, replacing
 * whatever is not a valid scalar value with U+FFFD. Case folding works on the UTF-8 bytes
 * directly.
 */
#include "platform/host/wide_text.h"

namespace host {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Surrogates are excluded: they are halves of UTF-16 pairs, not characters.
bool IsScalarValue(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void AppendUtf8(std::string& out, char32_t c) {
  if (!IsScalarValue(c)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For example, U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one code point at text[at], advancing at; malformed bytes give U+FFFD.
char32_t DecodeUtf8(const std::string& text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at++]);
  if (lead < 0x80) return lead;
  int continuation;
  char32_t value;
  char32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    continuation = 1, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    continuation = 2, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    continuation = 3, value = lead & 0x07, smallest = 0x10000;
  } else {
    return kReplacement;
  }
  for (int i = 0; i < continuation; ++i) {
    if (at >= text.size()) return kReplacement;
    const auto next = static_cast<unsigned char>(text[at]);
    // The offending byte is not consumed, so it is decoded afresh: C3 41 gives U+FFFD and then
    // "A".
    if ((next & 0xC0) != 0x80) return kReplacement;
    value = (value << 6) | (next & 0x3F);
    ++at;
  }
  // Refuses overlong forms as well: C0 80 decodes to 0, below the two-byte minimum of 0x80.
  if (value < smallest || !IsScalarValue(value)) return kReplacement;
  return value;
}

}  // namespace

std::string WideToUtf8(LPCWSTR text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != L'\0'; ++text) AppendUtf8(out, static_cast<char32_t>(*text));
  return out;
}

std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const char32_t c = DecodeUtf8(text, at);
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // Splits the 20 bits above 0x10000 into a surrogate pair: U+1F600 leaves 0xF600, giving D83D
      // and DE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string FoldCase(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Bytes of multi-byte sequences are 0x80 or above and pass unchanged, so non-ASCII letters
    // differing in case stay distinct.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace host
