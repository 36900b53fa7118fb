#pragma once
// Header field values from mail as text: unfolded, RFC 2047 encoded words
// decoded. Plain functions over bytes; never throw except std::bad_alloc.
#include <string>
#include <string_view>

namespace mb::mime {

// The value of a header field as written (folding included) as UTF-8 text.
//  - Folding (a line break before a blank) is removed, the blank kept.
//  - Encoded words separated only by white space are joined without it
//    (RFC 2047 section 6.2); successive words in one charset are decoded
//    together, so a character split across two words comes out whole.
//  - A word's bytes are read in its charset; the gb2312 family as GB18030
//    (mail so labelled routinely uses the wider set). Where the charset is
//    unknown or the bytes do not fit it, and for raw 8-bit bytes outside
//    encoded words, UTF-8 bytes stay and other bytes stand one character per
//    byte: the form the charset repair reads back.
std::string decode_header_words(std::string_view raw);

}  // namespace mb::mime
