#pragma once
// Windows only: UTF-8 <-> UTF-16 for the wide Windows APIs. Invalid input is replaced
// (U+FFFD), never dropped silently into another name.
#include <string>
#include <string_view>

namespace mb::platform {

std::wstring wide_from_utf8(std::string_view utf8);
std::string utf8_from_wide(std::wstring_view wide);

}  // namespace mb::platform
