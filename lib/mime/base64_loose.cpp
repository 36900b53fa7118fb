/*
 * Decodes base64 one character at a time, skipping whatever lies outside the alphabet, such as
 * line breaks, and stops at the first group completed by padding. Bits not yet written wait in the
 * accumulator.
 */
#include "mime/base64_loose.h"

namespace mb::mime {
namespace {

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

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
    int v = sextet(c);
    if (v < 0) continue;
    // Pads must follow one another to count; a data character in between starts the count afresh.
    pads = 0;
    switch (quad_pos) {
      case 0:
        accumulator = static_cast<unsigned>(v);
        quad_pos = 1;
        break;
      case 1:
        // For "TQ==", T is 19 and Q is 16: 76 | 1 gives 77, "M", and the two pads then end the
        // decoding.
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
  // Text ending inside a group, such as "TWE" without its pad, gives nothing; empty text gives an
  // empty string.
  if (quad_pos != 0) return std::nullopt;
  return out;
}

}  // namespace mb::mime
