#include "devmgr/wide_names.h"

#include "platform/host/wide_text.h"

namespace devmgr {

namespace {

// Continuation bytes that follow a lead byte; -1 for a byte that cannot lead.
int ContinuationBytes(unsigned char lead) {
  if (lead < 0x80) return 0;
  if ((lead & 0xE0) == 0xC0) return 1;
  if ((lead & 0xF0) == 0xE0) return 2;
  if ((lead & 0xF8) == 0xF0) return 3;
  return -1;
}

}  // namespace

// An invalid or truncated sequence becomes U+FFFD and decoding goes on with
// the next byte.
std::wstring Utf8ToWide(const std::string& text) {
  constexpr wchar_t kReplacement = 0xFFFD;
  std::wstring wide;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int extra = ContinuationBytes(lead);
    bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
    char32_t code = extra > 0 ? (lead & (0x3F >> extra)) : lead;
    for (int k = 1; valid && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (!valid) {
      wide.push_back(kReplacement);
      ++i;
      continue;
    }
    wide.push_back(static_cast<wchar_t>(code));
    i += static_cast<std::size_t>(extra) + 1;
  }
  return wide;
}

std::string WideToUtf8(const std::wstring& text) { return host::WideToUtf8(text.c_str()); }

}  // namespace devmgr
