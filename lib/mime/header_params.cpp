/*
 * Gathers one parameter of a header value from whatever pieces it was written in. The parsed
 * parameters are sorted into a plain value and numbered segments. Segments are percent-decoded,
 * joined in number order and only then converted to UTF-8; the plain value counts only when there
 * is no segment.
 */
#include "mime/header_params.h"

#include <map>

#include "text/ascii.h"
#include "text/charset.h"
#include "text/decimal.h"
#include "text/header_value.h"
#include "text/percent.h"
#include "text/utf8.h"

namespace mb::mime {
namespace {

struct segment {
  std::string text;
  bool extended = false;  // percent-encoded (the name ended in '*')
};

}  // namespace

std::optional<std::string> header_parameter(std::string_view header_value, std::string_view name) {
  const std::string wanted = mb::text::ascii_lower(name);
  std::optional<std::string> plain;
  std::map<int, segment> pieces;  // by continuation number; -1 stands for "name*"
  const mb::text::header_value parsed = mb::text::parse_mail_header_value(header_value);
  for (const auto& [key, value] : parsed.params) {
    if (key == wanted) {
      if (!plain) plain = value;
      continue;
    }
    // The length test comes first so that key[wanted.size()] is in range; filenamex fails here for
    // want of the star.
    if (key.size() <= wanted.size() || key.compare(0, wanted.size(), wanted) != 0 ||
        key[wanted.size()] != '*') {
      continue;
    }
    std::string_view rest = std::string_view(key).substr(wanted.size() + 1);
    segment seg{value, false};
    int index = -1;
    if (rest.empty()) {
      seg.extended = true;
    } else {
      if (rest.back() == '*') {
        seg.extended = true;
        rest.remove_suffix(1);
      }
      // At most four characters keep the index small; a longer or non-numeric one drops just this
      // segment.
      if (rest.size() > 4) continue;
      const auto number = mb::text::parse_decimal<int>(rest);
      if (!number) continue;
      index = *number;
    }
    // emplace keeps the first segment when a number is repeated.
    pieces.emplace(index, std::move(seg));
  }

  if (pieces.empty()) {
    if (!plain) return std::nullopt;
    return std::string(mb::text::trim_ascii_space(mb::text::utf8_else_latin1(*plain)));
  }

  // The first segment, when extended, carries charset'language' before its text.
  std::string charset;
  std::string joined;
  bool any_extended = false;
  bool first = true;
  // The map yields -1 first, then 0, 1, 2, whatever order the header had.
  for (auto& [index, seg] : pieces) {
    std::string_view text = seg.text;
    if (first && seg.extended) {
      size_t q1 = text.find('\'');
      size_t q2 = q1 == std::string_view::npos ? q1 : text.find('\'', q1 + 1);
      if (q2 != std::string_view::npos) {
        charset = std::string(text.substr(0, q1));
        text.remove_prefix(q2 + 1);
      }
    }
    first = false;
    if (seg.extended) {
      any_extended = true;
      joined += mb::text::percent_decode_lenient(text);
    } else {
      joined += text;
    }
  }
  std::string decoded;
  if (any_extended) {
    // Conversion waits for the joined bytes because a character may straddle segments: %E6%8A in
    // one and %A5 in the next make a single UTF-8 character.
    auto converted = mb::text::decode_dropping_invalid(joined, charset);
    decoded = converted ? *std::move(converted) : mb::text::utf8_else_latin1(joined);
  } else {
    decoded = mb::text::utf8_else_latin1(joined);
  }
  return std::string(mb::text::trim_ascii_space(decoded));
}

}  // namespace mb::mime
