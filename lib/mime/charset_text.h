#pragma once
// Text of a MIME part or an encoded word: its bytes in the charset its label
// declares, as UTF-8. Plain functions over bytes; nothing here throws except
// std::bad_alloc.
#include <string>
#include <string_view>

namespace mb::mime {

// Which labels name the GB family. Mail labelled with one routinely holds
// characters of the wider sets, so those labels are read as GB18030
// (dropping what it does not define) rather than in their own charset.
enum class gb_labels {
  common,        // gb2312, gbk, x-gbk, cp936, gb18030: a part's text
  with_aliases,  // those, x-gb2312 and euc-cn too: encoded words in headers
};

// `bytes` in the charset `label` names (case ignored) as UTF-8. A GB family
// label reads as GB18030; any other label but UTF-8 and ASCII converts
// strictly under GMime's iconv name for it. Where the label is empty, UTF-8
// or ASCII, unknown to iconv, or does not fit the bytes, the bytes are kept
// when they are UTF-8 and otherwise read one character per byte, which is
// the form the charset repair undoes.
std::string text_in_declared_charset(std::string_view bytes, std::string_view label, gb_labels gb);

}  // namespace mb::mime
