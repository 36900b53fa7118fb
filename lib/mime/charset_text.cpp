#include "mime/charset_text.h"

#include <gmime/gmime.h>

#include "mime/gmime_ptr.h"
#include "text/ascii.h"
#include "text/charset.h"
#include "text/utf8.h"

namespace mb::mime {
namespace {

bool names_gb_family(const std::string& label, gb_labels gb) {
  if (label == "gb2312" || label == "gbk" || label == "x-gbk" || label == "cp936" || label == "gb18030") return true;
  return gb == gb_labels::with_aliases && (label == "x-gb2312" || label == "euc-cn");
}

// Bytes under these labels are UTF-8 or nothing: no conversion to try.
bool names_utf8_or_ascii(const std::string& label) {
  return label == "utf-8" || label == "utf8" || label == "us-ascii" || label == "ascii";
}

// No charset has a longer name (IANA's longest have 45 characters); GMime
// copies a name onto the stack to look it up, so a longer one from mail
// goes no further.
constexpr std::size_t longest_charset_name = 64;

}  // namespace

std::string text_in_declared_charset(std::string_view bytes, std::string_view label, gb_labels gb) {
  const std::string lowered = mb::text::ascii_lower(label);
  if (names_gb_family(lowered, gb)) {
    if (auto text = mb::text::decode_dropping_invalid(bytes, "GB18030")) return *std::move(text);
  } else if (!lowered.empty() && lowered.size() <= longest_charset_name && !names_utf8_or_ascii(lowered)) {
    ensure_initialized();  // GMime's charset names need its tables
    if (auto text = mb::text::decode_strict(bytes, g_mime_charset_iconv_name(std::string(label).c_str()))) {
      return *std::move(text);
    }
  }
  return mb::text::utf8_else_latin1(bytes);
}

}  // namespace mb::mime
