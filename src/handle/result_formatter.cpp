#include "handle/result_formatter.h"

#include "json/writer.h"
#include "text/charset.h"

namespace {

// Every byte over 0x7F is the lead of a pair whose trail lies in GBK's range.
bool looks_like_gbk(std::string_view text) {
  bool paired = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) continue;
    if (lead == 0x80 || lead == 0xFF || i + 1 == text.size()) return false;
    const auto trail = static_cast<unsigned char>(text[++i]);
    if (trail < 0x40 || trail == 0x7F || trail == 0xFF) return false;
    paired = true;
  }
  return paired;
}

}  // namespace

std::string errmsg_text(std::string_view reason) {
  if (reason.empty()) return "unknown failure";
  if (mb::json::is_utf8(reason)) return std::string(reason);
  std::optional<std::string> decoded;
  if (looks_like_gbk(reason)) decoded = mb::text::decode_dropping_invalid(reason, "GB18030");
  if (!decoded || decoded->empty()) decoded = mb::text::decode_dropping_invalid(reason, "ISO-8859-1");
  if (decoded && mb::json::is_utf8(*decoded)) return std::move(*decoded);
  return mb::json::to_utf8(reason);
}

std::string ResultFormatter::dumps() const {
  // Written member by member rather than through a temporary object, so a
  // large `data` is not copied once more per reply.
  std::string out = "{\"status\": " + std::to_string(status) + ", \"errmsg\": ";
  if (errmsg.is_string() && !mb::json::is_utf8(errmsg.get_string())) {
    mb::json::dump(out, boost::json::value(errmsg_text(errmsg.get_string())), mb::json::form::envelope);
  } else {
    mb::json::dump(out, errmsg, mb::json::form::envelope);
  }
  out += ", \"data\": ";
  mb::json::dump(out, data, mb::json::form::envelope);
  out += '}';
  return out;
}
