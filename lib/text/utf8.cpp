/*
 * Encodes, checks and repairs UTF-8 on top of utf8_next, which reports a length even for malformed
 * input. The loops advance by that length, so they end on any bytes. Text that fails the check can
 * be cleaned by dropping the bad sequences or reread with one character per byte.
 */
#include "text/utf8.h"

namespace mb::text {

// `cp` is not checked: the caller must pass a code point up to U+10FFFF that is no surrogate, or
// the result is not UTF-8. U+20AC takes the three-byte form, E2 82 AC.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // ASCII runs are most of any text; only the other bytes need decoding.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const utf8_step step = utf8_next(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_drop_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const utf8_step step = utf8_next(bytes, i);
    if (step.valid) out.append(bytes.substr(i, step.length));
    // A bad sequence is skipped as a unit: in "a", E2, 82, "b" the step at E2 has length 2,
    // leaving "ab".
    i += step.length;
  }
  return out;
}

std::string utf8_from_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The cast keeps bytes over 0x7F from turning negative where char is signed; 0xE9 becomes
  // U+00E9, written C3 A9.
  for (const char c : bytes) utf8_append(out, static_cast<unsigned char>(c));
  return out;
}

std::string utf8_else_latin1(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  return utf8_from_latin1(bytes);
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// `pos` must be less than s.size(), as utf8_next reads that byte unchecked. Malformed bytes count
// as no space and give 0.
std::size_t unicode_space_at(std::string_view s, std::size_t pos) {
  const utf8_step step = utf8_next(s, pos);
  return step.valid && is_unicode_space(step.code_point) ? step.length : 0;
}

}  // namespace mb::text
