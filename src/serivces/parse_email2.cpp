#include "serivces/parse_email2.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <vector>

#include "log/log.h"
#include "mime/charset_text.h"
#include "mime/header_params.h"
#include "mime/mime_part.h"
#include "serivces/attachment_store.h"
#include "serivces/parse_email.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/charset.h"

namespace parse_email2 {
namespace json = boost::json;

namespace {

GMimeObject* body_of(GMimeObject* object) {
  if (object != nullptr && GMIME_IS_MESSAGE(object)) {
    return g_mime_message_get_mime_part(GMIME_MESSAGE(object));
  }
  return object;
}

// Containers are the multiparts GMime split into parts and the message parts
// whose embedded message it read.
std::vector<GMimeObject*> sub_parts(GMimeObject* part) {
  std::vector<GMimeObject*> out;
  if (GMIME_IS_MULTIPART(part)) {
    auto* multipart = GMIME_MULTIPART(part);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      if (GMimeObject* child = g_mime_multipart_get_part(multipart, i)) out.push_back(child);
    }
  } else if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* embedded = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (embedded != nullptr) {
      if (GMimeObject* inner = g_mime_message_get_mime_part(embedded)) out.push_back(inner);
    }
  }
  return out;
}

bool is_container(GMimeObject* part) { return !sub_parts(part).empty(); }

// A charset label matched the way codec names are: case ignored, every run of
// characters other than letters, digits and dots one separator, separators
// at the ends ignored. Gives the iconv names to try, or none.
std::vector<std::string> iconv_names_for_label(std::string_view label) {
  std::string normal;
  bool pending_separator = false;
  for (char ch : label) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '.') {
      if (pending_separator && !normal.empty()) normal.push_back('_');
      pending_separator = false;
      normal.push_back(static_cast<char>(std::tolower(c)));
    } else {
      pending_separator = true;
    }
  }
  if (normal.empty()) return {};
  if (normal == "latin_1" || normal == "latin1" || normal == "l1") return {"ISO-8859-1"};
  if (normal == "utf8" || normal == "utf_8" || normal == "u8") return {"UTF-8"};
  std::string dashed = normal;
  for (char& c : dashed) {
    if (c == '_') c = '-';
  }
  if (dashed == normal) return {normal};
  return {dashed, normal};
}

std::optional<std::string> decode_with_label(const std::string& bytes, std::string_view label) {
  for (const std::string& name : iconv_names_for_label(label)) {
    if (auto text = mb::mime::convert_strict(bytes, name)) return text;
  }
  return std::nullopt;
}

// The value, as written, of the first header whose name is written exactly
// "Content-Type".
std::optional<std::string> content_type_as_written(GMimeObject* part) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(part);
  if (headers == nullptr) return std::nullopt;
  const int count = g_mime_header_list_get_count(headers);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_name(header);
    if (name != nullptr && std::string_view(name) == "Content-Type") {
      const char* raw = g_mime_header_get_raw_value(header);
      return std::string(raw ? raw : "");
    }
  }
  return std::nullopt;
}

std::optional<std::string> file_name(GMimeObject* part) {
  std::optional<std::string> name;
  if (auto disposition = mb::mime::raw_header(part, "Content-Disposition")) {
    name = mb::mime::header_parameter(*disposition, "filename");
  }
  if (!name) {
    if (auto type = mb::mime::raw_header(part, "Content-Type")) {
      name = mb::mime::header_parameter(*type, "name");
    }
  }
  if (name && name->empty()) return std::nullopt;
  return name;
}

// The payload as written, base64-decoded only when the transfer encoding is
// exactly "base64". Throws on a base64 payload that does not decode.
std::string payload(GMimeObject* part) {
  std::string raw = mb::mime::raw_content(part);
  if (mb::mime::raw_header(part, "Content-Transfer-Encoding") == "base64") {
    auto decoded = mb::text::base64_decode_loose(raw);
    if (!decoded) throw std::runtime_error("base64 payload with wrong padding");
    return *std::move(decoded);
  }
  return raw;
}

json::object empty_body() {
  return json::object{
      {"plain", ""}, {"html", ""}, {"attachments", json::array()}, {"inlinefiles", json::array()}};
}

json::object empty_part_result() {
  return json::object{
      {"plain", ""}, {"html", ""}, {"attachment", nullptr}, {"inlinefile", nullptr}};
}

void append_text(json::object& into, const char* key, const json::value& text) {
  into[key].as_string().append(text.as_string());
}

void add_part_result(json::object& body, const json::object& result) {
  append_text(body, "html", result.at("html"));
  append_text(body, "plain", result.at("plain"));
  if (result.at("attachment").is_object()) {
    body["attachments"].as_array().push_back(result.at("attachment"));
  }
  if (result.at("inlinefile").is_object()) {
    body["inlinefiles"].as_array().push_back(result.at("inlinefile"));
  }
}

void add_nested_body(json::object& body, const json::object& nested) {
  append_text(body, "html", nested.at("html"));
  append_text(body, "plain", nested.at("plain"));
  for (const char* key : {"attachments", "inlinefiles"}) {
    json::array& target = body[key].as_array();
    for (const json::value& record : nested.at(key).as_array()) target.push_back(record);
  }
}

}  // namespace

mb::mime::gobject_ptr<GMimeMessage> getMessage(std::string_view raw) {
  if (auto message = mb::mime::parse_message(raw)) return message;
  // Without headers the whole text is the body of a text/plain part without
  // charset, which gives no text; a message without any part reads the same.
  return mb::mime::adopt(g_mime_message_new(TRUE));
}

json::object parse_msg_body(GMimeMessage* message, bool handle_atth) {
  json::object body = parse_msg_body2(GMIME_OBJECT(message), handle_atth);
  parse_email::replace_cid_links(body);
  return body;
}

json::object parse_msg_body2(GMimeObject* message, bool handle_atth) {
  json::object body = empty_body();
  GMimeObject* part = body_of(message);
  if (part == nullptr) return body;

  const std::vector<GMimeObject*> children = sub_parts(part);
  if (children.empty() && mb::mime::media_type(part) != "multipart/alternative") {
    add_part_result(body, parse_no_multipart(part, handle_atth));
    return body;
  }
  if (children.empty() && !mb::mime::raw_content(part).empty()) {
    throw std::runtime_error("multipart/alternative part without sub-parts");
  }
  for (GMimeObject* child : children) {
    const std::string type = mb::mime::media_type(child);
    if (is_container(child) || type == "multipart/alternative") {
      if (type == "message/global") continue;
      add_nested_body(body, parse_msg_body2(child, handle_atth));
    } else {
      add_part_result(body, parse_no_multipart(child, handle_atth));
    }
  }
  return body;
}

json::object parse_no_multipart(GMimeObject* part, bool handle_atth) {
  json::object result = empty_part_result();
  try {
    const std::string type = mb::mime::media_type(part);
    if (type == "text/html" || type == "text/plain") {
      result[type == "text/html" ? "html" : "plain"] = parse_no_multipart_text(part);
      return result;
    }
    if (type == "message/delivery-status") return result;
    if (type.starts_with("image")) {
      if (auto record = parse_file_inline(part)) result["inlinefile"] = std::move(*record);
      return result;
    }
    auto disposition = mb::mime::raw_header(part, "Content-Disposition");
    if (disposition && !disposition->empty()) {
      if (disposition->find("inline") != std::string::npos) {
        if (auto record = parse_file_inline(part)) result["inlinefile"] = std::move(*record);
      } else if (disposition->find("attachment") != std::string::npos && handle_atth) {
        if (auto record = parse_attachment(part)) result["attachment"] = std::move(*record);
      }
      return result;
    }
    if (auto record = parse_attachment(part)) result["attachment"] = std::move(*record);
    return result;
  } catch (const std::exception& e) {
    mb::log::error(std::string("part skipped: ") + e.what());
    return empty_part_result();
  }
}

std::string parse_no_multipart_text(GMimeObject* part) {
  const std::string bytes = mb::mime::decoded_content(part);
  if (bytes.empty()) return {};
  if (auto label = guess_charset(part)) {
    if (auto text = decode_with_label(bytes, *label)) return *std::move(text);
  }
  // Mail labelled gb2312 often holds characters of the wider GB18030.
  auto written = content_type_as_written(part);
  if (written && written->find("gb2312") != std::string::npos) {
    if (auto text = mb::text::decode_dropping_invalid(bytes, "GB18030")) return *std::move(text);
  }
  return {};
}

std::optional<std::string> guess_charset(GMimeObject* part) {
  auto value = mb::mime::raw_header(part, "Content-Type");
  if (!value) return std::nullopt;
  const std::string lowered = mb::text::ascii_lower(*value);
  const size_t at = lowered.find("charset=");
  if (at == std::string::npos) return std::nullopt;
  return std::string(mb::text::trim_ascii_space(std::string_view(lowered).substr(at + 8)));
}

std::optional<json::object> parse_attachment(GMimeObject* part) {
  try {
    attachment_data_path();
    auto name = file_name(part);
    if (!name) return std::nullopt;
    return store_attachment(*name, payload(part));
  } catch (const std::exception& e) {
    mb::log::error(e.what());
    return std::nullopt;
  }
}

std::optional<json::object> parse_file_inline(GMimeObject* part) {
  try {
    auto content_id = mb::mime::raw_header(part, "Content-ID");
    if (!content_id) throw std::runtime_error("inline part without Content-ID");
    const std::string type = mb::mime::media_type(part);
    const std::string subtype = type.substr(type.find('/') + 1);
    return store_inline_file(mb::mime::bytes_as_text(*content_id), payload(part), subtype);
  } catch (const std::exception& e) {
    mb::log::error(e.what());
    return std::nullopt;
  }
}

std::string attachment_data_path() { return ::attachment_data_path(); }

void save_file(const std::string& path, std::string_view bytes) { ::save_file(path, bytes); }

}  // namespace parse_email2
