/*
 * Splits a structured header value into a type and a list of parameters, in two ways. The HTTP
 * reader scans once with an index that moves from ';' to ';', reading quotes only where a value
 * starts. The mail reader first cuts the whole text at the semicolons outside quotes, then splits
 * each piece at its first '=' and unquotes the value.
 */
#include "text/header_value.h"

#include "text/ascii.h"

namespace mb::text {
namespace {

std::string_view trim_blanks(std::string_view s) { return trim_ascii(s, " \t"); }

// Splits at ';' outside double quotes; a backslash inside quotes escapes.
std::vector<std::string_view> split_outside_quotes(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Steps over the escaped character, so an escaped quote does not end the quoted stretch and a
    // ';' after it does not split.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added even when empty, so the result has at least one element and the mail
  // reader may call front() on it.
  out.push_back(value.substr(start));
  return out;
}

// The text between a value's enclosing quotes with its escapes taken; a
// value not enclosed in quotes as it is.
std::string unquote_enclosed(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    // The bound keeps the closing quote out: a backslash right before it has nothing to escape and
    // is copied as it is.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

}  // namespace

// The pointer goes into params, so it holds only while that vector is alive and unchanged. The
// comparison is exact, which is why `key` must be lower case.
const std::string* header_value::param(std::string_view key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return &v;
  }
  return nullptr;
}

header_value parse_http_header_value(std::string_view text) {
  header_value out;
  std::size_t i = text.find(';');
  out.type = std::string(trim_blanks(text.substr(0, i)));
  // Each round starts with i on a ';' and must leave it on the next one or at npos; otherwise the
  // step past ';' would swallow a character of a key.
  while (i != std::string_view::npos && i < text.size()) {
    ++i;  // past ';'
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t key_end = i;
    while (key_end < text.size() && text[key_end] != '=' && text[key_end] != ';') ++key_end;
    std::string key = ascii_lower(trim_blanks(text.substr(i, key_end - i)));
    if (key_end >= text.size() || text[key_end] == ';') {
      i = key_end < text.size() ? key_end : std::string_view::npos;
      continue;  // a parameter without value: ignored
    }
    i = key_end + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
      if (i < text.size()) ++i;  // closing quote
      i = text.find(';', i);
    } else {
      const std::size_t end = text.find(';', i);
      value = std::string(trim_blanks(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    if (!key.empty()) out.params.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

header_value parse_mail_header_value(std::string_view text) {
  header_value out;
  const std::vector<std::string_view> parts = split_outside_quotes(text);
  out.type = std::string(trim_ascii_space(parts.front()));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view p = parts[i];
    const std::size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first '=' separates, so a value may contain more of them. Unlike in the HTTP
    // reader, an empty key is kept.
    out.params.emplace_back(ascii_lower(trim_ascii_space(p.substr(0, eq))),
                            unquote_enclosed(trim_ascii_space(p.substr(eq + 1))));
  }
  return out;
}

}  // namespace mb::text
