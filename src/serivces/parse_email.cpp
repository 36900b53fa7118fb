#include "serivces/parse_email.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <exception>
#include <stdexcept>

#include "log/log.h"
#include "mime/charset_text.h"
#include "mime/mime_part.h"
#include "serivces/attachment_store.h"
#include "text/ascii.h"
#include "text/charset.h"

namespace parse_email {
namespace json = boost::json;

namespace {

json::object empty_body() {
  return json::object{{"plain", nullptr},
                      {"html", nullptr},
                      {"attachments", json::array()},
                      {"inlinefiles", json::array()}};
}

json::object empty_part_result() {
  return json::object{
      {"plain", ""}, {"html", ""}, {"attachments", json::array()}, {"inlinefiles", json::array()}};
}

bool disposition_is(GMimeObject* part, const char* value) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
  if (disposition == nullptr) return false;
  const char* actual = g_mime_content_disposition_get_disposition(disposition);
  return actual != nullptr && g_ascii_strcasecmp(actual, value) == 0;
}

// Bytes in the part's declared charset as UTF-8. Where the charset is
// missing, unknown to iconv or does not fit the bytes, the bytes are kept
// when they are UTF-8 and otherwise read one character per byte, which is
// what the charset repair undoes. Mail labelled gb2312 or gbk routinely uses
// characters of the wider sets, so that family is read as GB18030.
std::string text_in_declared_charset(const std::string& bytes, const char* charset) {
  if (charset != nullptr) {
    const std::string label = mb::text::ascii_lower(charset);
    if (label == "gb2312" || label == "gbk" || label == "x-gbk" || label == "cp936" ||
        label == "gb18030") {
      if (auto text = mb::text::decode_dropping_invalid(bytes, "GB18030")) return *std::move(text);
    } else if (label != "utf-8" && label != "utf8" && label != "us-ascii" && label != "ascii") {
      if (auto text = mb::mime::convert_strict(bytes, g_mime_charset_iconv_name(charset))) {
        return *std::move(text);
      }
    }
  }
  return mb::mime::bytes_as_text(bytes);
}

// The repair reads the text's characters back as bytes and lets the charset
// detector judge them; 7-bit text can only be judged ASCII or a 7-bit
// escape charset, none of which changes it. Skipping the detector there
// saves most of its cost on real mail.
std::string repaired(std::string text) {
  const bool seven_bit = std::all_of(text.begin(), text.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return seven_bit ? text : handle_code_str(text);
}

std::string detected_file_name(GMimeObject* part) {
  const char* name = g_mime_object_get_content_disposition_parameter(part, "filename");
  if (name == nullptr || *name == '\0')
    name = g_mime_object_get_content_type_parameter(part, "name");
  return name == nullptr ? std::string() : mb::mime::bytes_as_text(name);
}

void walk_children(GMimeObject* multipart, bool handle_atth, bool only_atth, json::object& body) {
  auto* container = GMIME_MULTIPART(multipart);
  const int count = g_mime_multipart_get_count(container);
  for (int i = 0; i < count; ++i) {
    GMimeObject* child = g_mime_multipart_get_part(container, i);
    if (child == nullptr) continue;
    if (GMIME_IS_MULTIPART(child)) {
      add_body(body, parse_multipart(child, handle_atth, only_atth));
    } else {
      add_body(body, parse_no_multipart(child, handle_atth, only_atth));
    }
  }
}

json::object with_one(const char* key, json::value value) {
  json::object result = empty_part_result();
  if (value.is_object()) {
    result[key].as_array().push_back(std::move(value));
  } else {
    result[key] = std::move(value);
  }
  return result;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

mb::mime::gobject_ptr<GMimeMessage> build_message(std::string_view raw) {
  auto message = mb::mime::parse_message(raw);
  if (!message) throw std::runtime_error("GMime found no message in the text");
  return message;
}

json::object parse_msg_body(GMimeMessage* message, bool handle_atth, bool only_atth) {
  json::object body = empty_body();
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (top != nullptr) {
    if (GMIME_IS_MULTIPART(top)) {
      walk_children(top, handle_atth, only_atth, body);
    } else {
      add_body(body, parse_no_multipart(top, handle_atth, only_atth));
    }
  }
  replace_cid_links(body);
  return body;
}

json::object parse_multipart(GMimeObject* part, bool handle_atth, bool only_atth) {
  json::object body = empty_body();
  walk_children(part, handle_atth, only_atth, body);
  return body;
}

std::optional<json::object> parse_no_multipart(GMimeObject* part, bool handle_atth,
                                               bool only_atth) {
  try {
    const bool attachments_on = handle_atth || only_atth;
    if (attachments_on && disposition_is(part, "attachment")) {
      auto record = parse_attachment(part);
      if (!record) return std::nullopt;
      return with_one("attachments", std::move(*record));
    }
    const std::string type = mb::mime::media_type(part);
    if (type == "text/html" || type == "text/plain") {
      std::string text = parse_no_multipart_text(part);
      if (text.empty()) return std::nullopt;
      return with_one(type == "text/html" ? "html" : "plain", json::string(text));
    }
    if (type == "message/delivery-status") return std::nullopt;
    if (disposition_is(part, "inline") || type.starts_with("image")) {
      auto record = parse_file_inline(part);
      if (!record) return std::nullopt;
      return with_one("inlinefiles", std::move(*record));
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    mb::log::error(std::string("part skipped: ") + e.what());
    return std::nullopt;
  }
}

void add_body(json::object& into, std::optional<json::object> from) {
  if (!from) return;
  for (const char* key : {"html", "plain"}) {
    json::value& text = (*from)[key];
    if (text.is_string() && !text.get_string().empty()) into[key] = std::move(text);
  }
  for (const char* key : {"attachments", "inlinefiles"}) {
    json::array& target = into[key].as_array();
    for (json::value& record : (*from)[key].as_array()) target.push_back(std::move(record));
  }
}

std::string parse_no_multipart_text(GMimeObject* part) {
  const std::string bytes = mb::mime::decoded_content(part);
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  return repaired(text_in_declared_charset(bytes, charset));
}

std::optional<json::object> parse_attachment(GMimeObject* part) {
  try {
    const std::string name = repaired(detected_file_name(part));
    return store_attachment(name, mb::mime::decoded_content(part));
  } catch (const std::exception& e) {
    mb::log::error(e.what());
    return std::nullopt;
  }
}

std::optional<json::object> parse_file_inline(GMimeObject* part) {
  try {
    const char* content_id = g_mime_object_get_header(part, "Content-Id");
    if (content_id == nullptr) throw std::runtime_error("inline part without Content-Id");
    return store_inline_file(mb::mime::bytes_as_text(content_id), mb::mime::decoded_content(part));
  } catch (const std::exception& e) {
    mb::log::error(e.what());
    return std::nullopt;
  }
}

std::string attachment_data_path() { return ::attachment_data_path(); }

void save_file(const std::string& path, std::string_view bytes) { ::save_file(path, bytes); }

void replace_cid_links(json::object& body) {
  const json::array& inline_files = body.at("inlinefiles").as_array();
  json::value& html_value = body.at("html");
  if (!html_value.is_string() || inline_files.empty()) return;
  std::string html(html_value.get_string());
  for (const json::value& record : inline_files) {
    const json::object& inline_file = record.as_object();
    const std::string reference = "cid:" + std::string(inline_file.at("content_id").as_string());
    replace_all(html, reference, inline_file.at("file_path").as_string());
  }
  html_value = html;
}

}  // namespace parse_email
