#pragma once
// Charset repair for mail text that a parser decoded with the wrong charset.
#include <string>
#include <string_view>

// Text in and out is UTF-8. Where every character of `text` is U+0000..U+00FF
// it is taken as one original byte per character; the detector's verdict on
// those bytes decides how they are read again:
//   GB2312 family  (uchardet "GB18030"; also "GB2312", "GBK")  -> decoded as GB18030
//   Turkish        (uchardet "ISO-8859-9"; also "WINDOWS-1254") -> decoded as UTF-8,
//                  unless the text holds one of Ð Ý Þ ð ý þ, which ISO-8859-9 lacks
//   UTF-8          ("UTF-8")                                    -> decoded as UTF-8
// In each case byte sequences that do not decode are dropped. Every other
// verdict ("ASCII", "BIG5", "EUC-TW", "HZ-GB-2312", "ISO-2022-CN", the other
// single-byte sets, none) and every text holding a character above U+00FF or
// malformed UTF-8 comes back unchanged. Never throws on its input.
std::string handle_code_str(std::string_view text);

enum class charset_verdict { other, gb2312, windows_1254, utf8 };

// How a uchardet charset name counts for the repair (case-insensitive).
charset_verdict verdict_of_detected_charset(std::string_view detector_name);
