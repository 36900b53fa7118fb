#pragma once
// Builds real charset bytes for mojibake fixtures.
#include <glib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace fixtures {

// UTF-8 `text` encoded in `charset` by the converter the service uses.
inline std::string encode_as(std::string_view text, const char* charset) {
  GIConv cd = g_iconv_open(charset, "UTF-8");
  if (cd == reinterpret_cast<GIConv>(-1)) throw std::runtime_error("no converter");
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  gsize in_left = text.size();
  char* dst = out.data();
  gsize dst_left = out.size();
  const gsize rc = g_iconv(cd, &in, &in_left, &dst, &dst_left);
  g_iconv_close(cd);
  if (rc == static_cast<gsize>(-1)) throw std::runtime_error("not encodable");
  out.resize(out.size() - dst_left);
  return out;
}

}  // namespace fixtures
