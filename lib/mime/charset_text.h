#pragma once
// Turning bytes of a declared (or unknown) charset into UTF-8 text. Plain
// functions over bytes; nothing here throws except std::bad_alloc.
#include <optional>
#include <string>
#include <string_view>

namespace mb::mime {

bool is_utf8(std::string_view bytes);

// Every byte becomes the character U+0000..U+00FF of the same value: the
// form the charset repair expects for bytes read without their charset.
std::string latin1_to_utf8(std::string_view bytes);

// UTF-8 bytes stay as they are; anything else is read one character per
// byte. The result is always valid UTF-8 and keeps NUL bytes.
std::string bytes_as_text(std::string_view bytes);

// Converts from `iconv_name` to UTF-8. Gives nullopt when iconv does not know
// the charset or the bytes are not valid in it (an incomplete sequence at the
// end included).
std::optional<std::string> convert_strict(std::string_view bytes, const std::string& iconv_name);

}  // namespace mb::mime
