#include "mime/charset_text.h"

#include <iconv.h>

#include <cerrno>

namespace mb::mime {
namespace {

class converter {
 public:
  explicit converter(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~converter() {
    if (ok()) iconv_close(cd_);
  }
  converter(const converter&) = delete;
  converter& operator=(const converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `in`, appending to `out`. On a byte that starts no valid
  // sequence: strict mode gives false, lenient mode appends `replacement`
  // and goes on after that byte.
  bool run(std::string_view in, std::string& out, bool strict, std::string_view replacement) {
    // iconv's input pointer is char** for historic reasons; it never writes
    // through it.
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char buffer[4096];
    while (src_left > 0) {
      char* dst = buffer;
      size_t dst_left = sizeof buffer;
      size_t rc = iconv(cd_, &src, &src_left, &dst, &dst_left);
      out.append(buffer, static_cast<size_t>(dst - buffer));
      if (rc != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) continue;
      // EILSEQ, or EINVAL for a sequence cut off by the end of the input.
      if (strict) return false;
      out.append(replacement);
      ++src;
      --src_left;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush a stateful encoding's shift back to the initial state.
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    if (iconv(cd_, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1) && strict) {
      return false;
    }
    out.append(buffer, static_cast<size_t>(dst - buffer));
    return true;
  }

 private:
  iconv_t cd_;
};

// '/' would let a label from mail pick iconv options such as //IGNORE.
bool acceptable_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string bytes_as_text(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  return latin1_to_utf8(bytes);
}

std::optional<std::string> convert_strict(std::string_view bytes, const std::string& iconv_name) {
  if (!acceptable_name(iconv_name)) return std::nullopt;
  converter cv(iconv_name);
  if (!cv.ok()) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  if (!cv.run(bytes, out, true, {})) return std::nullopt;
  return out;
}

std::optional<std::string> convert_lenient(std::string_view bytes, const std::string& iconv_name,
                                           std::string_view replacement) {
  if (!acceptable_name(iconv_name)) return std::nullopt;
  converter cv(iconv_name);
  if (!cv.ok()) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  cv.run(bytes, out, false, replacement);
  return out;
}

}  // namespace mb::mime
