#include "text/charset.h"

#include <glib.h>
#include <uchardet/uchardet.h>

#include <cerrno>
#include <memory>

namespace mb::text {

namespace {
struct uchardet_deleter {
  void operator()(uchardet_t d) const noexcept { uchardet_delete(d); }
};
using detector_ptr = std::unique_ptr<std::remove_pointer_t<uchardet_t>, uchardet_deleter>;

class iconv_handle {
 public:
  iconv_handle(const char* to, const char* from) : cd_(open_converter(to, from)) {}
  ~iconv_handle() {
    if (ok()) g_iconv_close(cd_);
  }
  iconv_handle(const iconv_handle&) = delete;
  iconv_handle& operator=(const iconv_handle&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<GIConv>(-1); }
  GIConv get() const { return cd_; }

 private:
  GIConv cd_;
};
}  // namespace

GIConv open_converter(const char* to, const char* from) {
  GIConv cd = g_iconv_open(to, from);
  if (cd == reinterpret_cast<GIConv>(-1) && g_ascii_strcasecmp(from, "GB18030") == 0) cd = g_iconv_open(to, "GBK");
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

std::optional<std::string> decode_dropping_invalid(std::string_view bytes, const char* charset) {
  iconv_handle cd("UTF-8", charset);
  if (!cd.ok()) return std::nullopt;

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

}  // namespace mb::text
