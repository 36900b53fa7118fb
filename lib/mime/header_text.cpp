#include "mime/header_text.h"

#include <gmime/gmime.h>

#include "mime/gmime_ptr.h"
#include "text/base64.h"

namespace mb::mime {
namespace {

constexpr std::size_t max_line = 998;
constexpr std::size_t max_encoded_word = 75;

// Length in bytes of the UTF-8 sequence that starts with `lead`; stray
// continuation bytes count as one so that malformed text still advances.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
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
  static constexpr std::string_view prefix = "=?utf-8?b?";
  static constexpr std::string_view suffix = "?=";
  // 75 - 12 characters of framing leave 63 base64 characters: 45 bytes.
  constexpr std::size_t max_chunk = (max_encoded_word - prefix.size() - suffix.size()) / 4 * 3;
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
    out += prefix;
    out += mb::text::base64_encode(utf8.substr(pos, end - pos));
    out += suffix;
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
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "filename*=utf-8''";
  for (unsigned char c : name) {
    // RFC 2231 attribute-char: ASCII printable except specials, "*", "'", "%" and space.
    bool keep = c > 0x20 && c < 0x7F && std::string_view("*'%()<>@,;:\\\"/[]?=").find(
                                             static_cast<char>(c)) == std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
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
    // The fold goes before a space (which then starts the next line) or after a comma.
    for (std::size_t i = pos + room; i > pos; --i) {
      if (value[i] == ' ' || value[i - 1] == ',') {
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
