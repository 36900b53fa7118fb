#pragma once
// Content-Transfer-Encoding as mail writes it, and decoding that forgives
// what real mail gets wrong. Plain functions over bytes.
#include <string>
#include <string_view>

namespace mb::mime {

enum class transfer_encoding { identity, base64, quoted_printable, uuencode };

// The encoding a Content-Transfer-Encoding value names. Case, blanks and
// the separators "-" and "_" do not count ("Quoted-Printable ", "quoted
// printable", "base-64" all name theirs); "7bit", "8bit", "binary" and
// their misspellings ("7bits", "8 bit") and every unknown value mean the
// bytes stand as they are.
transfer_encoding transfer_encoding_of(std::string_view header_value);

// Base64 decoded as far as it goes: each line's data are the characters of
// the base64 alphabet it starts with, taken when they run to the line's end
// or up to a padding ("=") after which junk may follow ("Cg== ignored");
// other lines (a signature, a list footer, a stray word with a blank) are
// skipped. Decoding ends with the first padding, and a trailing group too
// short for a byte is dropped.
std::string base64_as_far_as_it_goes(std::string_view text);

// Quoted-printable: "=XX" becomes its byte, "=" at a line end joins lines;
// an "=" followed by anything else stays as written.
std::string quoted_printable_decode(std::string_view text);

}  // namespace mb::mime
