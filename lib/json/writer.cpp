/*
 * Writes Boost.JSON values as one line of text by walking them recursively and appending to a
 * single caller-owned buffer. dumps() starts an empty buffer and calls dump(), which hands the
 * tree to dump_value(); strings and keys go on to dump_string(), doubles to dump_double(). The
 * chosen form affects strings and keys only. A string that is not valid UTF-8 throws from deep
 * inside the walk, and dump() then cuts the buffer back to its starting length.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <boost/json/value.hpp>

#include "text/utf8.h"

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

// Recurses once per nested array or object, so stack use grows with the depth of the value.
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
  // Room for the text plus the closing quote, which is exact when nothing needs escaping; escapes
  // make the buffer grow further.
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
      // Back to the loop condition, since the run may have ended the text and text[i] below would
      // then lie past its end. For ab"c the passes write ab, then the escaped quote, then c.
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
    const mb::text::utf8_step step = mb::text::utf8_next(text, i);
    if (!step.valid) {
      // The offset counts bytes from the start of this string, not of the whole document.
      throw write_error("text is not valid UTF-8 (byte 0x" + std::string{kHex[c >> 4], kHex[c & 0xF]} +
                        " at offset " + std::to_string(i) + "): a byte string cannot be written as JSON");
    }
    const uint32_t cp = step.code_point;
    if (f == form::envelope) {
      out.append(text.substr(i, step.length));
    } else if (cp < 0x10000) {
      put_u16(out, cp);
    } else {
      const uint32_t v = cp - 0x10000;
      put_u16(out, 0xD800 + (v >> 10));
      put_u16(out, 0xDC00 + (v & 0x3FF));
    }
    i += step.length;
  }
  out += '"';
}

void dump_double(std::string& out, double d) {
  // NaN and the infinities go first because to_chars writes them without an exponent, which the
  // parsing below relies on.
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
  // The longest double in this notation takes 24 characters, so the buffer cannot run out and the
  // error code needs no check.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  // Splits the text into bare digits and a power of ten: 1234.5 arrives as 1.2345e+03 and becomes
  // "12345" with exponent 3. atoi accepts the sign and the leading zero.
  const size_t epos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, epos)) {
    if (ch != '.') digits += ch;
  }
  const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  out += sign;
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      // Exponent 3 means four digits before the point, so "12345" gives 1234.5. With fewer digits
      // zeros fill up: 100 is "1" with exponent 2 and becomes 100.0, the ".0" keeping it
      // recognisable as a double.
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
      // 0.00015 is "15" with exponent -4, so three zeros go between the point and the digits.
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
  // The exponent has at least two digits: 1.5e-07, but 1e+100.
  if (mag < 10) out += '0';
  out += std::to_string(mag);
}

void dump(std::string& out, const boost::json::value& v, form f) {
  const size_t mark = out.size();
  try {
    dump_value(out, v, f);
  } catch (...) {
    // Shrinking needs no memory, so this cannot fail even when the exception was an allocation
    // failure.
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
