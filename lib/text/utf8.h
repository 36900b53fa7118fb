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
// bytes drops exactly what the Unicode standard recommends replacing.
utf8_step utf8_next(std::string_view s, std::size_t pos);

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
