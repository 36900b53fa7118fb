#include "text/charset.h"

#include <glib.h>
#include <uchardet/uchardet.h>

#include <cerrno>
#include <memory>
#include <unordered_map>

namespace mb::text {

namespace {
struct uchardet_deleter {
  void operator()(uchardet_t d) const noexcept { uchardet_delete(d); }
};
using detector_ptr = std::unique_ptr<std::remove_pointer_t<uchardet_t>, uchardet_deleter>;

const GIConv no_converter = reinterpret_cast<GIConv>(-1);

// Open converters to UTF-8 by charset name, one set per thread. glibc unloads
// a converter's module when its last descriptor closes, so opening and
// closing per text would load the module from disk again for every part.
class converter_cache {
 public:
  converter_cache() = default;
  converter_cache(const converter_cache&) = delete;
  converter_cache& operator=(const converter_cache&) = delete;
  ~converter_cache() {
    for (auto& [name, cd] : open_) g_iconv_close(cd);
  }
  // A converter in its initial state, or no_converter; release() it after use.
  GIConv acquire(const std::string& from) {
    if (auto it = open_.find(from); it != open_.end()) {
      GIConv cd = it->second;
      open_.erase(it);
      g_iconv(cd, nullptr, nullptr, nullptr, nullptr);
      return cd;
    }
    return open_converter("UTF-8", from.c_str());
  }
  void release(const std::string& from, GIConv cd) {
    // Labels come from mail; keep only a handful so odd ones cannot pile up.
    if (open_.size() < 16 && open_.emplace(from, cd).second) return;
    g_iconv_close(cd);
  }

 private:
  std::unordered_map<std::string, GIConv> open_;
};

thread_local converter_cache t_converters;

// A converter to UTF-8 from one charset, for the length of one conversion.
class converter {
 public:
  explicit converter(std::string_view from) : from_(from) {
    if (!from_.empty() && from_.find('/') == std::string::npos) cd_ = t_converters.acquire(from_);
  }
  ~converter() {
    if (ok()) t_converters.release(from_, cd_);
  }
  converter(const converter&) = delete;
  converter& operator=(const converter&) = delete;
  bool ok() const { return cd_ != no_converter; }
  GIConv get() const { return cd_; }

 private:
  std::string from_;
  GIConv cd_ = no_converter;
};

// Windows reads the label GB2312 as code page 936, which is GBK, and Wine
// has no strict GB2312 (code page 20936) to use instead; glibc's GB2312 takes
// only GB2312's own pairs (lead 0xA1-0xF7, trail 0xA1-0xFE). So those pairs
// are picked out here, the same on every platform, before the converter
// sees the text: a byte over 0x7F that does not lead such a pair is dropped
// (where the dropping conversion would skip it), or ends a strict one.
bool is_gb2312_label(std::string_view charset) {
  return charset.size() == 6 && g_ascii_strncasecmp(charset.data(), "GB2312", 6) == 0;
}

std::string gb2312_pairs_only(std::string_view bytes, bool& dropped) {
  std::string kept;
  kept.reserve(bytes.size());
  dropped = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      kept += bytes[i];
      continue;
    }
    const bool pair = lead >= 0xA1 && lead <= 0xF7 && i + 1 < bytes.size() &&
                      static_cast<unsigned char>(bytes[i + 1]) >= 0xA1 &&
                      static_cast<unsigned char>(bytes[i + 1]) <= 0xFE;
    if (!pair) {
      dropped = true;
      continue;
    }
    kept += bytes.substr(i, 2);
    ++i;
  }
  return kept;
}

}  // namespace

GIConv open_converter(const char* to, const char* from) {
  GIConv cd = g_iconv_open(to, from);
  if (cd == no_converter && g_ascii_strcasecmp(from, "GB18030") == 0) cd = g_iconv_open(to, "GBK");
  return cd;
}

std::string detect_charset(std::string_view bytes) {
  detector_ptr detector(uchardet_new());
  if (!detector) return {};
  if (uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0) return {};
  uchardet_data_end(detector.get());
  const char* name = uchardet_get_charset(detector.get());
  return name != nullptr ? std::string(name) : std::string();
}

std::optional<std::string> decode_dropping_invalid(std::string_view bytes, std::string_view charset) {
  const converter cd(charset);
  if (!cd.ok()) return std::nullopt;
  std::string gb2312;
  if (is_gb2312_label(charset)) {
    bool dropped = false;
    gb2312 = gb2312_pairs_only(bytes, dropped);
    bytes = gb2312;
  }

  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; it does not write
  gsize in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer;
    gsize dst_left = sizeof buffer;
    const std::size_t rc = g_iconv(cd.get(), &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    if (errno == EINVAL) break;  // truncated sequence at the end: dropped
    // EILSEQ: skip one byte and resynchronise on the next.
    ++in;
    --in_left;
    g_iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::optional<std::string> decode_strict(std::string_view bytes, std::string_view charset) {
  const converter cd(charset);
  if (!cd.ok()) return std::nullopt;
  std::string gb2312;
  if (is_gb2312_label(charset)) {
    bool dropped = false;
    gb2312 = gb2312_pairs_only(bytes, dropped);
    if (dropped) return std::nullopt;
    bytes = gb2312;
  }

  std::string out;
  out.reserve(bytes.size());
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; it does not write
  gsize in_left = bytes.size();
  char buffer[4096];
  while (in_left > 0) {
    char* dst = buffer;
    gsize dst_left = sizeof buffer;
    const std::size_t rc = g_iconv(cd.get(), &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    // EILSEQ, or EINVAL for a sequence cut off by the end.
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) return std::nullopt;
  }
  // Flush a stateful encoding's shift state.
  char* dst = buffer;
  gsize dst_left = sizeof buffer;
  if (g_iconv(cd.get(), nullptr, nullptr, &dst, &dst_left) == static_cast<std::size_t>(-1)) return std::nullopt;
  out.append(buffer, static_cast<std::size_t>(dst - buffer));
  return out;
}

bool looks_like_gbk(std::string_view bytes) {
  bool paired = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) continue;
    if (lead == 0x80 || lead == 0xFF || i + 1 == bytes.size()) return false;
    const auto trail = static_cast<unsigned char>(bytes[++i]);
    if (trail < 0x40 || trail == 0x7F || trail == 0xFF) return false;
    paired = true;
  }
  return paired;
}

}  // namespace mb::text
