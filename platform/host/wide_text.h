// Conversions between the texts of the host side (UTF-8), the driver's wide
// names (wchar_t, UTF-32 on this host) and the platform's UTF-16 records.
// Invalid input becomes U+FFFD; nothing here reads past its input.
#pragma once

#include <string>

#include "platform/types.h"

namespace host {

std::string WideToUtf8(LPCWSTR text);
std::u16string Utf8ToUtf16(const std::string& text);
// Registry names compare without regard to ASCII case, as on the platform.
std::string FoldCase(const std::string& text);

}  // namespace host
