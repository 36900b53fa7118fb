#include "serivces/charset_repair.h"

#include <array>

#include "text/ascii.h"
#include "text/charset.h"
#include "text/utf8.h"

namespace {

// The Latin-1 characters that ISO-8859-9 replaces with Turkish letters; a text
// holding one cannot be encoded in ISO-8859-9. For all other Latin-1 text the
// ISO-8859-9 bytes equal the Latin-1 bytes.
bool has_char_outside_iso8859_9(std::string_view latin1_bytes) {
  constexpr std::string_view gaps("\xD0\xDD\xDE\xF0\xFD\xFE", 6);
  return latin1_bytes.find_first_of(gaps) != std::string_view::npos;
}

std::string repair(std::string_view text) {
  // One byte per character, or no repair at all.
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const mb::text::utf8_step step = mb::text::utf8_next(text, i);
    if (!step.valid || step.code_point > 0xFF) return std::string(text);
    bytes.push_back(static_cast<char>(step.code_point));
    i += step.length;
  }

  switch (verdict_of_detected_charset(mb::text::detect_charset(bytes))) {
    case charset_verdict::gb2312:
      // GB18030 rather than strict GB2312: mail said or guessed to be GB2312
      // often carries GBK characters (common names among them) that strict
      // decoding would drop; on valid GB2312 bytes both give the same text.
      return mb::text::decode_dropping_invalid(bytes, "GB18030").value_or(std::string(text));
    case charset_verdict::windows_1254:
      if (has_char_outside_iso8859_9(bytes)) return std::string(text);
      return mb::text::utf8_drop_invalid(bytes);
    case charset_verdict::utf8:
      return mb::text::utf8_drop_invalid(bytes);
    case charset_verdict::other:
      break;
  }
  return std::string(text);
}

}  // namespace

charset_verdict verdict_of_detected_charset(std::string_view name) {
  for (std::string_view gb : {"GB18030", "GB2312", "GBK"}) {
    if (mb::text::ascii_iequals(name, gb)) return charset_verdict::gb2312;
  }
  // uchardet 0.0.7 names its Turkish model ISO-8859-9 only; later versions
  // may say WINDOWS-1254.
  for (std::string_view tr : {"WINDOWS-1254", "ISO-8859-9"}) {
    if (mb::text::ascii_iequals(name, tr)) return charset_verdict::windows_1254;
  }
  if (mb::text::ascii_iequals(name, "UTF-8")) return charset_verdict::utf8;
  return charset_verdict::other;
}

std::string handle_code_str(std::string_view text) {
  try {
    return repair(text);
  } catch (...) {
    // Only allocation can fail here; the caller still gets its text back.
    return std::string(text);
  }
}
