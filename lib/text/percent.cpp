/*
 * Writes and reads %XX escapes. Both decoders go through the text once and ask escape_at for the
 * byte at a position; they part ways when it finds none, the lenient one copying the '%' and the
 * strict one failing.
 */
#include "text/percent.h"

#include "text/ascii.h"

namespace mb::text {
namespace {

// The byte of the escape "%XX" at `pos`, or -1 when none starts there.
int escape_at(std::string_view text, std::size_t pos) {
  // `pos` must be inside the text. Both digits must be too: "%4" gives -1, "%41" gives 4 * 16 + 1
  // = 65.
  if (text[pos] != '%' || pos + 2 >= text.size()) return -1;
  const int hi = hex_digit_value(text[pos + 1]);
  const int lo = hex_digit_value(text[pos + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes over 0x7F: 0xE9 becomes "%E9".
  for (const unsigned char c : bytes) {
    if (is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string percent_decode_lenient(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const int byte = escape_at(text, i); byte >= 0) {
      out += static_cast<char>(byte);
      // Skips the two digits, and the decoded byte is not looked at again: "%2541" gives "%41",
      // not "A".
      i += 2;
    } else if (text[i] == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int byte = escape_at(text, i);
    if (byte < 0) return std::nullopt;
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

}  // namespace mb::text
