#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding).
#include <optional>
#include <string>
#include <string_view>

namespace mb::text {

std::string base64_encode(std::string_view bytes);
// Strict: padded, no white space, no stray characters; none otherwise.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace mb::text
