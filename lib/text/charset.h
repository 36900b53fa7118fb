#pragma once
// Charset detection (uchardet) and conversion to UTF-8 (GLib's g_iconv: the
// system's iconv on Linux and macOS, GLib's own converter on Windows) over
// raw bytes. The two conversions differ only in what they do with bytes the
// charset does not define: the dropping one reads on past them, the strict
// one gives up. Charset names that are empty or hold a '/' (which would pass
// iconv options, such as //IGNORE, chosen by a mail) are unknown to both.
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
// define (one byte at a time, converting again from the next) and a sequence
// cut short at the end. None when iconv does not know the charset.
std::optional<std::string> decode_dropping_invalid(std::string_view bytes, std::string_view charset);

// `bytes` in `charset` as UTF-8. None when iconv does not know the charset or
// the bytes are not valid in it (an incomplete sequence at the end included).
std::optional<std::string> decode_strict(std::string_view bytes, std::string_view charset);

// Whether every byte over 0x7F is the lead of a pair whose trail lies in
// GBK's range (and there is at least one such pair): how text in GBK looks
// where no label says what it is.
bool looks_like_gbk(std::string_view bytes);

}  // namespace mb::text
