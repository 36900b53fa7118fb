#include "handle/result_formatter.h"

#include "json/writer.h"
#include "text/charset.h"
#include "text/utf8.h"

std::string errmsg_text(std::string_view reason) {
  if (reason.empty()) return "unknown failure";
  if (mb::text::is_utf8(reason)) return std::string(reason);
  if (mb::text::looks_like_gbk(reason)) {
    auto decoded = mb::text::decode_dropping_invalid(reason, "GB18030");
    if (decoded && !decoded->empty()) return *std::move(decoded);
  }
  return mb::text::utf8_from_latin1(reason);
}

std::string ResultFormatter::dumps() const {
  // Written member by member rather than through a temporary object, so a
  // large `data` is not copied once more per reply.
  std::string out = "{\"status\": " + std::to_string(status) + ", \"errmsg\": ";
  if (errmsg.is_string() && !mb::text::is_utf8(errmsg.get_string())) {
    mb::json::dump(out, boost::json::value(errmsg_text(errmsg.get_string())), mb::json::form::envelope);
  } else {
    mb::json::dump(out, errmsg, mb::json::form::envelope);
  }
  out += ", \"data\": ";
  mb::json::dump(out, data, mb::json::form::envelope);
  out += '}';
  return out;
}
