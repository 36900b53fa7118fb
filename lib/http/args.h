#pragma once
// Request arguments from the query string and from form bodies, as pure
// functions over bytes (no sockets; the fuzzer drives them directly).
//
// Names and values stay bytes: nothing here decodes UTF-8, so a value that is
// not UTF-8 reaches the handler as it came and is refused there, where the
// failure can become a reply. Every occurrence of a name is kept, in the order
// received; the query string's come before the body's.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mb::http {

using args_map = std::map<std::string, std::vector<std::string>, std::less<>>;

// The parsers stop adding once a map holds more values than this, so a body
// of millions of "&" costs no more than a few megabytes; the server refuses
// a request whose map went over it.
inline constexpr std::size_t max_form_fields = 10000;

// How many values the map holds in all.
std::size_t field_count(const args_map& args);

// "a=1&b=2&a=3" (query strings and application/x-www-form-urlencoded bodies).
// A field without '=' is a name with an empty value; empty fields are skipped.
// Names and values are decoded by mb::text::percent_decode_lenient with '+'
// as a blank.
void parse_urlencoded(std::string_view text, args_map& out);

// The boundary parameter of a multipart/form-data content type, unquoted;
// nothing when the type is not multipart/form-data or lacks a usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Adds the fields (parts without a file name) of a multipart/form-data body.
// A body without its closing delimiter, or with a part whose header block is
// broken, adds nothing at all and gives false: half a form is worse than none.
bool parse_multipart(std::string_view body, std::string_view boundary, args_map& out);

// Adds the fields of a request body according to its Content-Type; other
// content types add nothing. Gives false when a form body was malformed.
bool parse_body(std::string_view content_type, std::string_view body, args_map& out);

}  // namespace mb::http
