#include "mime/header_text.h"

#include <gmime/gmime.h>

#include <array>
#include <cstdint>

#include "mime/gmime_ptr.h"
#include "text/base64.h"

namespace mb::mime {
namespace {

constexpr std::size_t max_line = 998;
constexpr std::size_t max_encoded_word = 75;

// Length in bytes of the UTF-8 sequence that starts with a byte, by its top
// four bits; stray continuation bytes count as one so that malformed text
// still advances.
constexpr std::array<std::uint8_t, 16> utf8_length_by_high_nibble = {1, 1, 1, 1, 1, 1, 1, 1,
                                                                    1, 1, 1, 1, 2, 2, 3, 4};

std::size_t utf8_length(unsigned char lead) { return utf8_length_by_high_nibble[lead >> 4]; }

// The one encoded-word form we write: UTF-8 in base64. Words are at most 75
// characters, so the framing leaves (75 - 12) / 4 * 3 = 45 bytes of text.
struct encoded_word_form {
  std::string_view prefix;
  std::string_view suffix;
  std::string (*encode)(std::string_view bytes);

  constexpr std::size_t max_bytes() const { return (max_encoded_word - prefix.size() - suffix.size()) / 4 * 3; }
};
constexpr encoded_word_form utf8_base64_word{"=?utf-8?b?", "?=", &mb::text::base64_encode};

// How each byte of a file name goes out in RFC 2231's `filename*=utf-8''`
// form: attribute-chars (printable ASCII except blank, specials, "*", "'"
// and "%") as they are, every other byte as %XX.
constexpr std::array<bool, 256> rfc2231_attribute_char = [] {
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x7F; ++c) table[c] = true;
  for (unsigned char c : std::string_view("*'%()<>@,;:\\\"/[]?=")) table[c] = false;
  return table;
}();
constexpr std::string_view upper_hex_digits = "0123456789ABCDEF";

// Where a long line may fold: before a blank (which then starts the next
// line) or after a comma (the next line then starts with an added blank).
struct fold_point {
  char c;
  bool before;
};
constexpr fold_point fold_points[] = {{' ', true}, {',', false}};

bool may_fold_at(std::string_view value, std::size_t i) {
  for (const fold_point& p : fold_points) {
    if (value[p.before ? i : i - 1] == p.c) return true;
  }
  return false;
}

}  // namespace

bool is_plain_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
  }
  return true;
}

std::string flatten_header_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool in_break = false;
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n') {
      if (!in_break) out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    if ((c < 0x20 && c != '\t') || c == 0x7F) continue;
    out += static_cast<char>(c);
  }
  return out;
}

std::string encode_words(std::string_view utf8) {
  constexpr encoded_word_form form = utf8_base64_word;
  constexpr std::size_t max_chunk = form.max_bytes();
  std::string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    std::size_t end = pos;
    while (end < utf8.size()) {
      std::size_t next = end + utf8_length(static_cast<unsigned char>(utf8[end]));
      if (next > utf8.size()) next = utf8.size();
      if (next - pos > max_chunk) break;
      end = next;
    }
    if (!out.empty()) out += ' ';
    out += form.prefix;
    out += form.encode(utf8.substr(pos, end - pos));
    out += form.suffix;
    pos = end;
  }
  return out;
}

std::string unstructured_value(std::string_view value) {
  if (is_plain_header_text(value)) return std::string(value);
  std::string flat = flatten_header_value(value);
  // Line breaks and control bytes were all a plain value could have had
  // against it; what remains may be plain after all.
  if (is_plain_header_text(flat)) return flat;
  return encode_words(flat);
}

std::string address_list_value(std::string_view value) {
  std::string flat = flatten_header_value(value);
  if (is_plain_header_text(flat)) return flat;
  ensure_initialized();
  std::string out;
  if (InternetAddressList* list = internet_address_list_parse(nullptr, flat.c_str())) {
    auto owned = adopt(list);
    if (internet_address_list_length(list) > 0) {
      if (char* text = internet_address_list_to_string(list, nullptr, TRUE)) {
        out = text;
        g_free(text);
      }
    }
  }
  // Text that is no address list at all still must not go out raw.
  if (out.empty() || !is_plain_header_text(out)) return encode_words(flat);
  return out;
}

std::string filename_parameter(std::string_view name) {
  if (is_plain_header_text(name)) {
    std::string out = "filename=\"";
    for (char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    return out;
  }
  std::string out = "filename*=utf-8''";
  for (unsigned char c : name) {
    if (rfc2231_attribute_char[c]) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += upper_hex_digits[c >> 4];
      out += upper_hex_digits[c & 15];
    }
  }
  return out;
}

std::string fold_long_value(std::size_t name_length, std::string_view value) {
  // "Name: value": the first line already carries the name, colon and space.
  std::size_t line = name_length + 2;
  if (line + value.size() <= max_line) return std::string(value);
  std::string out;
  std::size_t pos = 0;
  while (line + (value.size() - pos) > max_line) {
    std::size_t room = max_line - line;
    std::size_t cut = std::string_view::npos;
    for (std::size_t i = pos + room; i > pos; --i) {
      if (may_fold_at(value, i)) {
        cut = i;
        break;
      }
    }
    if (cut == std::string_view::npos) break;  // one unbreakable token; leave it whole
    out.append(value.substr(pos, cut - pos));
    out += '\n';
    if (value[cut] != ' ') out += ' ';
    line = 1;
    pos = cut;
    if (value[pos] == ' ') {
      out += ' ';
      ++pos;
    }
  }
  out.append(value.substr(pos));
  return out;
}

}  // namespace mb::mime
