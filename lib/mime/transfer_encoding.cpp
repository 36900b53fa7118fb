/*
 * Recognises the transfer encoding a header value names and decodes base64 and quoted-printable,
 * keeping no state between calls. Neither decoder reports an error: base64 skips lines that do not
 * look like data, and quoted-printable leaves a malformed escape in the output.
 */
#include "mime/transfer_encoding.h"

#include "text/ascii.h"
#include "text/base64.h"

namespace mb::mime {

transfer_encoding transfer_encoding_of(std::string_view header_value) {
  std::string key;
  for (char c : header_value) {
    if (c == ';') break;  // parameters, which no encoding has
    // Dropping quotes and separators before comparing lets "Quoted-Printable" and quoted_printable
    // both become quotedprintable.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-' || c == '_' || c == '"') continue;
    key += mb::text::ascii_lower(c);
  }
  if (key == "base64" || key == "base64encoded") return transfer_encoding::base64;
  if (key == "quotedprintable" || key == "qp" || key == "quotedprint") {
    return transfer_encoding::quoted_printable;
  }
  if (key == "uuencode" || key == "xuuencode" || key == "uue" || key == "xuue") {
    return transfer_encoding::uuencode;
  }
  return transfer_encoding::identity;
}

std::string base64_as_far_as_it_goes(std::string_view text) {
  std::string out;
  // Bits not yet written out and the number of characters they came from. Both carry over from
  // line to line, so a group of four may be split by a line end.
  unsigned int group = 0;
  int have = 0;
  bool ended = false;
  size_t pos = 0;
  while (pos < text.size() && !ended) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    size_t data = 0;
    while (data < line.size() && mb::text::base64_sextet(line[data]) >= 0) ++data;
    size_t padding = data;
    while (padding < line.size() && line[padding] == '=') ++padding;
    // Data that run to the line's end count, and so do data up to a padding
    // after which junk follows; a line that goes on otherwise is text.
    if (padding < line.size() && (padding == data || data == 0)) continue;
    for (size_t i = 0; i < data; ++i) {
      group = (group << 6) | static_cast<unsigned int>(mb::text::base64_sextet(line[i]));
      if (++have == 4) {
        out += static_cast<char>((group >> 16) & 0xFF);
        out += static_cast<char>((group >> 8) & 0xFF);
        out += static_cast<char>(group & 0xFF);
        group = 0;
        have = 0;
      }
    }
    // Padding ends the whole decoding, so text after it is not taken for data.
    ended = padding > data;
  }
  // Two characters hold 12 bits, enough for one byte; three hold 18, enough for two. "Cg==" leaves
  // 2 * 64 + 32 = 160, and 160 >> 4 is 10, a line feed. One character holds 6 bits and gives
  // nothing.
  if (have == 2) {
    out += static_cast<char>((group >> 4) & 0xFF);
  } else if (have == 3) {
    out += static_cast<char>((group >> 10) & 0xFF);
    out += static_cast<char>((group >> 2) & 0xFF);
  }
  return out;
}

std::string quoted_printable_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '=') {
      out += c;
      continue;
    }
    // "=" then blanks to the line end (or the end): a soft line break.
    size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j == text.size()) break;
    if (text[j] == '\r' || text[j] == '\n') {
      if (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ++j;
      // j is at the last byte of the line end, and the loop's ++i steps past it.
      i = j;
      continue;
    }
    if (i + 2 < text.size()) {
      const int hi = mb::text::hex_digit_value(text[i + 1]);
      const int lo = mb::text::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "=3D" gives 3 * 16 + 13 = 61, which is "=".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // Just the "=" is used up, so what follows is read afresh: "==41" gives "=A".
    out += c;
  }
  return out;
}

}  // namespace mb::mime
