#pragma once
// UTF-8 stepping for code that must look at characters, not bytes, without
// ever rejecting its input: malformed bytes are reported, not thrown.
#include <cstddef>
#include <string>
#include <string_view>

namespace mb::text {

struct utf8_step {
  char32_t code_point;  // meaningful only when valid
  std::size_t length;   // bytes consumed; at least 1
  bool valid;
};

// Reads the character at `pos` (< s.size()). A malformed sequence reports the
// length of its maximal ill-formed subpart, so a caller that skips `length`
// bytes drops exactly what the Unicode standard recommends replacing. Inline:
// the JSON writer and the validators call it for every character outside
// ASCII, and a call per character costs them more than the decoding.
inline utf8_step utf8_next(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};

  // Well-formed sequences per Unicode Table 3-7: the second byte's range is
  // narrowed after E0, ED, F0 and F4 to exclude overlongs, surrogates and
  // code points above U+10FFFF.
  std::size_t trailing = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < trailing; ++k, ++i) {
    if (i >= s.size()) return {0, i - pos, false};
    const unsigned char b = byte(i);
    if (b < lo || b > hi) return {0, i - pos, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, trailing + 1, true};
}

void utf8_append(std::string& out, char32_t code_point);

// Whether `bytes` are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short.
bool is_utf8(std::string_view bytes);

// The well-formed parts of `bytes`, ill-formed sequences dropped.
std::string utf8_drop_invalid(std::string_view bytes);

// Each byte as the character U+0000..U+00FF of the same value: how text
// reads when its bytes are taken as ISO-8859-1 (what the charset repair undoes).
std::string utf8_from_latin1(std::string_view bytes);

// `bytes` as they are when they are UTF-8, else read one character per byte
// (utf8_from_latin1): bytes of an unknown charset become text without losing
// any of them, NUL bytes included, in the form the charset repair undoes.
std::string utf8_else_latin1(std::string_view bytes);

// The White_Space property of Unicode.
bool is_unicode_space(char32_t code_point);

// Byte length of the white-space character that starts at `pos`, or 0.
std::size_t unicode_space_at(std::string_view s, std::size_t pos);

}  // namespace mb::text
