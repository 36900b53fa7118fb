#include "mime/charset_text.h"

#include <glib.h>

#include "text/charset.h"

#include <cerrno>
#include <unordered_map>

namespace mb::mime {
namespace {

// Open descriptors by charset name, one set per thread. GLib's g_iconv is
// the system's iconv on Linux (its own converter on Windows). glibc unloads a
// converter's module when its last descriptor closes, so opening and closing
// per text would load the module from disk again for every part.
class descriptor_cache {
 public:
  ~descriptor_cache() {
    for (auto& [name, cd] : open_) g_iconv_close(cd);
  }
  // A descriptor in its initial state, or (GIConv)-1; release() it after use.
  GIConv acquire(const std::string& from) {
    if (auto it = open_.find(from); it != open_.end()) {
      GIConv cd = it->second;
      open_.erase(it);
      g_iconv(cd, nullptr, nullptr, nullptr, nullptr);
      return cd;
    }
    return mb::text::open_converter("UTF-8", from.c_str());
  }
  void release(const std::string& from, GIConv cd) {
    // Labels come from mail; keep only a handful so odd ones cannot pile up.
    if (open_.size() < 16 && open_.emplace(from, cd).second) return;
    g_iconv_close(cd);
  }

 private:
  std::unordered_map<std::string, GIConv> open_;
};

thread_local descriptor_cache t_descriptors;

// Converts all of `in` from `from` to UTF-8, appending to `out`; false when
// iconv does not know `from` or the bytes are not valid in it.
bool convert_all(const std::string& from, std::string_view in, std::string& out) {
  GIConv cd = t_descriptors.acquire(from);
  if (cd == reinterpret_cast<GIConv>(-1)) return false;
  // iconv's input pointer is char** for historic reasons; it never writes
  // through it.
  char* src = const_cast<char*>(in.data());
  gsize src_left = in.size();
  char buffer[4096];
  bool ok = true;
  while (src_left > 0) {
    char* dst = buffer;
    gsize dst_left = sizeof buffer;
    size_t rc = g_iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buffer, static_cast<size_t>(dst - buffer));
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      ok = false;  // EILSEQ, or EINVAL for a sequence cut off by the end
      break;
    }
  }
  if (ok) {
    // Flush a stateful encoding's shift state.
    char* dst = buffer;
    gsize dst_left = sizeof buffer;
    ok = g_iconv(cd, nullptr, nullptr, &dst, &dst_left) != static_cast<size_t>(-1);
    out.append(buffer, static_cast<size_t>(dst - buffer));
  }
  t_descriptors.release(from, cd);
  return ok;
}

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
  std::string out;
  out.reserve(bytes.size());
  if (!convert_all(iconv_name, bytes, out)) return std::nullopt;
  return out;
}

}  // namespace mb::mime
