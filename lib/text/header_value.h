#pragma once
// A structured header value, `type; key=value; key="quoted"`, split into its
// type and parameters under the two readings the service needs. Both give
// keys lower-cased (ASCII), in the order written, duplicates kept, and skip
// a parameter without '='; they differ in how they read quotes:
//
//   HTTP (request Content-Type, form-data parts): a value that starts with
//     '"' runs to the next unescaped '"' (or the end), backslash escapes
//     taken; whatever follows it up to the next ';' is ignored. Blanks and
//     tabs around keys and unquoted values are trimmed, and a parameter with
//     an empty key is dropped.
//   Mail (Content-Type, Content-Disposition as mail writes them): the value
//     is split at ';' outside quotes; a value is unquoted only when it both
//     starts and ends with '"' (an unterminated or trailing-text quote stays
//     as written), backslash escapes taken inside. Any ASCII white space is
//     trimmed around keys and values.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mb::text {

struct header_value {
  std::string type;  // the text before the first ';', trimmed
  std::vector<std::pair<std::string, std::string>> params;

  // The first parameter named `key` (lower case), or none.
  const std::string* param(std::string_view key) const;
};

header_value parse_http_header_value(std::string_view text);
header_value parse_mail_header_value(std::string_view text);

}  // namespace mb::text
