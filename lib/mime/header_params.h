#pragma once
// Parameters of a structured header value (Content-Type, Content-Disposition)
// read from the text as written: RFC 2231 continuations and charsets are
// decoded, RFC 2047 encoded words are left exactly as they stand.
#include <optional>
#include <string>
#include <string_view>

namespace mb::mime {

// The value of parameter `name` (matched without regard to case) in a header
// value such as `attachment; filename*=utf-8''%E6%8A%A5.pdf`. The RFC 2231
// form wins over a plain one of the same name. Charset-tagged values are
// decoded to UTF-8 (bytes invalid in the charset are dropped); values
// without a known charset that are not UTF-8 are read one character per
// byte. Surrounding white space is trimmed; none when the parameter is absent.
std::optional<std::string> header_parameter(std::string_view header_value, std::string_view name);

}  // namespace mb::mime
