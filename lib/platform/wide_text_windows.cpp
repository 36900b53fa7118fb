/*
 * Converts text with two Windows calls in each direction: the first, given no output buffer,
 * measures the result, and the second fills a string of that size.
 */
#include "platform/wide_text.h"

#include <windows.h>

namespace mb::platform {

std::wstring wide_from_utf8(std::string_view utf8) {
  // The API reports a zero length as an error, so empty text returns early.
  if (utf8.empty()) return {};
  // With an explicit length no terminating NUL is counted, so n is the string's own size.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8_from_wide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace mb::platform
