#pragma once
// Charset detection (uchardet) and lenient decoding (iconv) over raw bytes.
#include <optional>
#include <string>
#include <string_view>

struct _GIConv;  // GLib's GIConv, without <glib.h> here

namespace mb::text {

// Opens a converter from `from` to `to` (GLib's g_iconv), or (GIConv)-1.
// GB18030 falls back to GBK where the platform has no GB18030 converter
// (Wine's Windows lacks code page 54936): GBK reads every GB2312 and GBK
// character alike, which is what mail labelled with the GB family holds.
_GIConv* open_converter(const char* to, const char* from);

// uchardet's name for the charset of `bytes` ("UTF-8", "GB18030", "ASCII",
// ...), or "" when it has no verdict.
std::string detect_charset(std::string_view bytes);

// `bytes` in `charset` as UTF-8, dropping byte sequences the charset does not
// define. None when iconv does not know the charset.
std::optional<std::string> decode_dropping_invalid(std::string_view bytes, const char* charset);

}  // namespace mb::text
