#pragma once
// A forgiving base64 decoder for attachment payloads: characters outside the
// alphabet (line breaks, blanks, junk) are skipped, input after a complete
// padding is ignored, and only a count of data characters that cannot form
// whole bytes is refused.
#include <optional>
#include <string>
#include <string_view>

namespace mb::mime {

// nullopt when the data characters end one past a multiple of four or the
// padding is short ("QQ" and "QQ=" are refused, "QQ==" gives "A").
std::optional<std::string> base64_decode_loose(std::string_view text);

}  // namespace mb::mime
