#pragma once
// Builds real charset bytes for mojibake fixtures.
#include <iconv.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace fixtures {

// UTF-8 `text` encoded in `charset` by the platform's converter.
inline std::string encode_as(std::string_view text, const char* charset) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no converter");
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) throw std::runtime_error("not encodable");
  out.resize(out.size() - dst_left);
  return out;
}

}  // namespace fixtures
