#include "http/args.h"

#include "text/ascii.h"
#include "text/header_value.h"
#include "text/percent.h"

namespace mb::http {
namespace {

using mb::text::ascii_iequals;
using mb::text::percent_decode_lenient;
using mb::text::header_value;
using mb::text::parse_http_header_value;

// The field name of one part, from its Content-Disposition; nothing for parts
// that are not form fields (other dispositions, files, no name).
std::optional<std::string> form_field_name(std::string_view headers) {
  while (!headers.empty()) {
    const size_t eol = headers.find("\r\n");
    const std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!ascii_iequals(mb::text::trim_ascii(line.substr(0, colon), " \t"), "content-disposition")) continue;
    const header_value disposition = parse_http_header_value(line.substr(colon + 1));
    if (!ascii_iequals(disposition.type, "form-data")) return std::nullopt;
    if (disposition.param("filename") || disposition.param("filename*")) return std::nullopt;
    if (const std::string* extended = disposition.param("name*")) {
      // RFC 5987 form: charset'language'percent-encoded; only UTF-8 is meaningful here.
      const size_t first = extended->find('\'');
      const size_t second = first == std::string::npos ? first : extended->find('\'', first + 1);
      if (second != std::string::npos && ascii_iequals(std::string_view(*extended).substr(0, first), "utf-8")) {
        return percent_decode_lenient(std::string_view(*extended).substr(second + 1));
      }
    }
    if (const std::string* name = disposition.param("name")) return *name;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::size_t field_count(const args_map& args) {
  std::size_t n = 0;
  for (const auto& [name, values] : args) n += values.size();
  return n;
}

// The splitting and decoding are our own rather than Boost.URL's: its
// parse_query refuses the whole text for one escape that is not %XX and for a
// raw byte outside the query grammar (a blank, "#", any byte >= 0x80), and its
// decoders take only valid escapes; form bodies from the client carry all of
// these, and each must keep its field.
void parse_urlencoded(std::string_view text, args_map& out) {
  std::size_t fields = field_count(out);
  while (!text.empty() && fields <= max_form_fields) {
    const size_t amp = text.find('&');
    const std::string_view field = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (field.empty()) continue;
    const size_t eq = field.find('=');
    std::string name = percent_decode_lenient(field.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string{} : percent_decode_lenient(field.substr(eq + 1), true);
    auto it = out.find(name);
    if (it == out.end()) it = out.emplace(std::move(name), std::vector<std::string>{}).first;
    it->second.push_back(std::move(value));
    ++fields;
  }
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const header_value type = parse_http_header_value(content_type);
  if (!ascii_iequals(type.type, "multipart/form-data")) return std::nullopt;
  const std::string* boundary = type.param("boundary");
  // RFC 2046 caps boundaries at 70 characters; allow slack, refuse absurd ones.
  if (!boundary || boundary->empty() || boundary->size() > 256) return std::nullopt;
  return *boundary;
}

bool parse_multipart(std::string_view body, std::string_view boundary, args_map& out) {
  if (boundary.empty()) return false;
  const std::string delimiter = "--" + std::string(boundary);
  const std::string inner_delimiter = "\r\n" + delimiter;

  size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = 0;
  } else {
    pos = body.find(inner_delimiter);
    if (pos == std::string_view::npos) return false;
    pos += 2;
  }

  std::vector<std::pair<std::string, std::string>> fields;
  const std::size_t before = field_count(out);
  while (before + fields.size() <= max_form_fields) {
    size_t p = pos + delimiter.size();
    if (body.substr(p, 2) == "--") break;  // closing delimiter
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
    if (body.substr(p, 2) != "\r\n") return false;
    const size_t start = p + 2;
    const size_t next = body.find(inner_delimiter, start);
    if (next == std::string_view::npos) return false;
    const std::string_view part = body.substr(start, next - start);
    pos = next + 2;

    std::string_view headers, content;
    if (part.substr(0, 2) == "\r\n") {
      content = part.substr(2);  // a part with no header lines
    } else {
      const size_t eoh = part.find("\r\n\r\n");
      if (eoh == std::string_view::npos) return false;
      headers = part.substr(0, eoh);
      content = part.substr(eoh + 4);
    }
    if (auto name = form_field_name(headers)) fields.emplace_back(std::move(*name), std::string(content));
  }
  for (auto& [name, value] : fields) out[name].push_back(std::move(value));
  return true;
}

bool parse_body(std::string_view content_type, std::string_view body, args_map& out) {
  const header_value type = parse_http_header_value(content_type);
  if (ascii_iequals(type.type, "application/x-www-form-urlencoded")) {
    parse_urlencoded(body, out);
    return true;
  }
  if (ascii_iequals(type.type, "multipart/form-data")) {
    const auto boundary = multipart_boundary(content_type);
    return boundary && parse_multipart(body, *boundary, out);
  }
  return true;
}

}  // namespace mb::http
