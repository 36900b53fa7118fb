#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding).
#include <optional>
#include <string>
#include <string_view>

namespace mb::text {

std::string base64_encode(std::string_view bytes);
// The six-bit value of one base64 character; -1 for anything else.
int base64_sextet(char c);
// Strict: padded, no white space, no stray characters; none otherwise.
std::optional<std::string> base64_decode(std::string_view text);

// Forgiving, for payloads from mail: characters outside the alphabet (line
// breaks, blanks, junk) are skipped and input after a complete padding is
// ignored. None only when the data characters cannot form whole bytes: they
// end one past a multiple of four, or the padding is short ("QQ" and "QQ="
// are refused, "QQ==" gives "A").
std::optional<std::string> base64_decode_loose(std::string_view text);

}  // namespace mb::text
