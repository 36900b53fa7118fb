/*
 * Converts bytes to base64 text and back in 24-bit groups, where three bytes become four six-bit
 * indexes into the alphabet. Both decoders look characters up through base64_sextet and differ in
 * what they do when it refuses one. The strict one works on whole groups of four and gives up; the
 * loose one goes character by character, carrying unfinished bits along, and moves on.
 */
#include "text/base64.h"

#include <cstdint>

namespace mb::text {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

// Inverse of kAlphabet, so the two must change together. '=' gives -1 too, which leaves padding to
// each decoder.
int base64_sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Absent bytes count as zero bits: "A" (0x41) gives 0x410000, sextets 16 and 16, hence "QQ==".
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding is counted in the last group only; an '=' anywhere else reaches base64_sextet and
    // fails the whole text.
    const std::size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') return std::nullopt;  // "x=y=" style
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      const int s = base64_sextet(text[i + k]);
      if (s < 0) return std::nullopt;
      // The first character lands in bits 18 to 23. "QR==" gives 0x411000, whose low 16 bits are
      // not zero, so it is refused below.
      v |= static_cast<std::uint32_t>(s) << (18 - 6 * k);
    }
    // Bits past the last byte must be zero, so each byte string has exactly one text.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::optional<std::string> base64_decode_loose(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned quad_pos = 0;
  unsigned pads = 0;
  unsigned accumulator = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      // A pad only counts once two data characters of the group are in;
      // the group is then complete when the pads fill it.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    int v = base64_sextet(ch);
    if (v < 0) continue;
    // Data cancels earlier pads, so a stray '=' in one group does not count towards the padding of
    // a later one.
    pads = 0;
    switch (quad_pos) {
      case 0:
        accumulator = static_cast<unsigned>(v);
        quad_pos = 1;
        break;
      case 1:
        // Six bits carried over and the top two of these make a byte; the low four wait in the
        // accumulator. The next two cases carry over two bits, then none.
        out.push_back(static_cast<char>((accumulator << 2) | (static_cast<unsigned>(v) >> 4)));
        accumulator = static_cast<unsigned>(v) & 0x0F;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((accumulator << 4) | (static_cast<unsigned>(v) >> 2)));
        accumulator = static_cast<unsigned>(v) & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<char>((accumulator << 6) | static_cast<unsigned>(v)));
        quad_pos = 0;
        break;
    }
  }
  if (quad_pos != 0) return std::nullopt;
  return out;
}

}  // namespace mb::text
