// Registry paths and port names cross between the driver's wide texts and
// the host registry's UTF-8 texts.
#pragma once

#include <string>

namespace devmgr {

std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

}  // namespace devmgr
