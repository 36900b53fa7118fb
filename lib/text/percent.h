#pragma once
// %XX escapes (RFC 3986): the encoding the service writes, and the two
// decoding rules its inputs need.
#include <optional>
#include <string>
#include <string_view>

namespace mb::text {

// Every byte but the unreserved characters (letters, digits, "-._~") as %XX
// in upper case; fit for query strings and form bodies alike.
std::string percent_encode(std::string_view bytes);

// Every valid %XX escape (either case) as its byte; a '%' that does not
// start one is kept as it is, as browsers and most servers do, and '+' is a
// blank when `plus_as_space` (form fields). For text whose every byte must
// reach its reader: form fields from the client, RFC 2231 parameter values
// from mail.
std::string percent_decode_lenient(std::string_view text, bool plus_as_space = false);

// Every %XX escape as its byte; none when a '%' does not start a valid
// escape. For text where a malformed escape means the text is not what it
// claims to be (a proxy URL's user and password).
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace mb::text
