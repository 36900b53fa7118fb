#pragma once
// Charset detection (uchardet) and lenient decoding (iconv) over raw bytes.
#include <optional>
#include <string>
#include <string_view>

namespace mb::text {

// uchardet's name for the charset of `bytes` ("UTF-8", "GB18030", "ASCII",
// ...), or "" when it has no verdict.
std::string detect_charset(std::string_view bytes);

// `bytes` in `charset` as UTF-8, dropping byte sequences the charset does not
// define. None when iconv does not know the charset.
std::optional<std::string> decode_dropping_invalid(std::string_view bytes, const char* charset);

}  // namespace mb::text
