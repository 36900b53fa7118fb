#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <boost/json/value.hpp>

namespace mb::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void put_u16(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Decodes the UTF-8 sequence starting at s[i] (a byte >= 0x80); returns its
// length and sets `cp`, or 0 when the bytes are not well-formed UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void dump_value(std::string& out, const boost::json::value& v, form f) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      dump_double(out, v.get_double());
      return;
    case boost::json::kind::string:
      dump_string(out, v.get_string(), f);
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        dump_value(out, element, f);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out += ", ";
        first = false;
        dump_string(out, member.key(), f);
        out += ": ";
        dump_value(out, member.value(), f);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void dump_string(std::string& out, std::string_view text, form f) {
  out += '"';
  out.reserve(out.size() + text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    // Printable ASCII that needs no escape goes over as one run: most of a
    // message's text is that, and a byte at a time cost more than the rest.
    size_t run = i;
    while (run < text.size()) {
      const auto b = static_cast<unsigned char>(text[run]);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // DEL counts as "not printable ASCII" in the escaped form only.
          if (c < 0x20 || (c == 0x7F && f == form::ascii)) {
            put_u16(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      throw write_error("text is not valid UTF-8 (byte 0x" + std::string{kHex[c >> 4], kHex[c & 0xF]} +
                        " at offset " + std::to_string(i) + "): a byte string cannot be written as JSON");
    }
    if (f == form::envelope) {
      out.append(text.substr(i, len));
    } else if (cp < 0x10000) {
      put_u16(out, cp);
    } else {
      const uint32_t v = cp - 0x10000;
      put_u16(out, 0xD800 + (v >> 10));
      put_u16(out, 0xDC00 + (v & 0x3FF));
    }
    i += len;
  }
  out += '"';
}

void dump_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // Shortest round-trip digits, then laid out the way Python's repr does:
  // positional for exponents -4..15, otherwise d.ddde±XX.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, epos)) {
    if (ch != '.') digits += ch;
  }
  const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  out += sign;
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      const auto int_len = static_cast<size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exp < 0 ? "e-" : "e+";
  const int mag = exp < 0 ? -exp : exp;
  if (mag < 10) out += '0';
  out += std::to_string(mag);
}

bool is_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = decode_utf8(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    uint32_t cp = 0;
    const size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

void dump(std::string& out, const boost::json::value& v, form f) {
  const size_t mark = out.size();
  try {
    dump_value(out, v, f);
  } catch (...) {
    out.resize(mark);
    throw;
  }
}

std::string dumps(const boost::json::value& v, form f) {
  std::string out;
  dump(out, v, f);
  return out;
}

}  // namespace mb::json
