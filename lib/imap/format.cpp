/*
 * Turns values into IMAP command text, split into chunks where the server must say "+" first.
 * astring picks between is_atom's bare form and quote, and the make_ functions build commands
 * whose label can be logged in place of the chunks.
 */
#include "imap/format.h"

#include <stdexcept>

namespace mb::imap {

namespace {
void refuse_line_breaks(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set.
  if (s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw std::invalid_argument("value contains a line break or NUL and cannot be sent");
}
}  // namespace

bool is_atom(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    // Unsigned, so bytes from 0x80 up compare above 0x7f and are refused.
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
      case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string quote(std::string_view s) {
  refuse_line_breaks(s);
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string astring(std::string_view s) {
  if (is_atom(s)) return std::string(s);
  return quote(s);
}

command make_command(std::string text) {
  command c;
  c.label = text;
  c.chunks.push_back(std::move(text));
  return c;
}

command make_literal_command(std::string head, std::string literal) {
  command c;
  // The length counts bytes: "hello" gives {5}. The label leaves the literal out.
  c.label = head + " {" + std::to_string(literal.size()) + "}";
  c.chunks.push_back(head + " {" + std::to_string(literal.size()) + "}\r\n");
  c.chunks.push_back(std::move(literal));
  return c;
}

command make_authenticate_command(std::string_view mechanism, std::string initial_response, bool sasl_ir) {
  command c;
  const std::string head = "AUTHENTICATE " + std::string(mechanism);
  c.label = head + " ***";
  if (sasl_ir) {
    c.chunks.push_back(head + " " + std::move(initial_response) + "\r\n");
  } else {
    // Non-final chunks carry their own CRLF, as the connection adds one only after the last.
    c.chunks.push_back(head + "\r\n");
    c.chunks.push_back(std::move(initial_response) + "\r\n");
  }
  c.chunks.emplace_back();  // the empty answer to a refusal's challenge
  return c;
}

std::string sequence_range(std::uint64_t first, std::uint64_t last) {
  return std::to_string(first) + ":" + std::to_string(last);
}

}  // namespace mb::imap
