#include "mime/header_params.h"

#include <algorithm>
#include <map>
#include <vector>

#include "text/ascii.h"
#include "text/charset.h"
#include "text/decimal.h"
#include "text/percent.h"
#include "text/utf8.h"

namespace mb::mime {
namespace {

// Splits at ';' outside double quotes; a backslash inside quotes escapes.
std::vector<std::string_view> split_params(std::string_view value) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(value.substr(start));
  return out;
}

std::string unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

struct segment {
  std::string text;
  bool extended = false;  // percent-encoded (the name ended in '*')
};

}  // namespace

std::optional<std::string> header_parameter(std::string_view header_value, std::string_view name) {
  const std::string wanted = mb::text::ascii_lower(name);
  std::optional<std::string> plain;
  std::map<int, segment> pieces;  // by continuation number; -1 stands for "name*"
  auto params = split_params(header_value);
  for (size_t i = 1; i < params.size(); ++i) {
    std::string_view p = params[i];
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = mb::text::ascii_lower(mb::text::trim_ascii_space(p.substr(0, eq)));
    std::string value = unquote(mb::text::trim_ascii_space(p.substr(eq + 1)));
    if (key == wanted) {
      if (!plain) plain = value;
      continue;
    }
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
      if (rest.size() > 4) continue;
      const auto number = mb::text::parse_decimal<int>(rest);
      if (!number) continue;
      index = *number;
    }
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
    auto converted = mb::text::decode_dropping_invalid(joined, charset);
    decoded = converted ? *std::move(converted) : mb::text::utf8_else_latin1(joined);
  } else {
    decoded = mb::text::utf8_else_latin1(joined);
  }
  return std::string(mb::text::trim_ascii_space(decoded));
}

}  // namespace mb::mime
