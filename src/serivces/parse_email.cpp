/*
 * Turns a GMime message into the JSON body in three stages. The shared walk calls back into this
 * code to read texts and look for file names, and returns the joined texts with a list of file
 * leaves. A loop then saves each leaf as an inline file or an attachment, and replace_cid_links
 * finally points the HTML at the saved inline files. A std::exception while reading or saving one
 * part is logged and costs only that part, whereas build_message throws to its caller.
 */
#include "serivces/parse_email.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <exception>
#include <stdexcept>

#include "mime/charset_text.h"
#include "mime/mime_part.h"
#include "serivces/attachment_store.h"
#include "serivces/parse_body_rules.h"
#include "serivces/part_failure_log.h"
#include "text/utf8.h"

namespace parse_email {
namespace json = boost::json;

namespace {

// The repair reads the text's characters back as bytes and lets the charset
// detector judge them; 7-bit text can only be judged ASCII or a 7-bit
// escape charset, none of which changes it. Skipping the detector there
// saves most of its cost on real mail.
std::string repaired(std::string text) {
  // The cast matters where char is signed: byte 0xE9 would compare as a negative number and pass
  // for ASCII.
  const bool seven_bit = std::all_of(text.begin(), text.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return seven_bit ? text : handle_code_str(text);
}

std::string detected_file_name(GMimeObject* part) {
  const char* name = g_mime_object_get_content_disposition_parameter(part, "filename");
  // An empty filename counts as missing: filename="" beside name="a.pdf" gives "a.pdf".
  if (name == nullptr || *name == '\0')
    name = g_mime_object_get_content_type_parameter(part, "name");
  return name == nullptr ? std::string() : mb::text::utf8_else_latin1(name);
}

// A part's text, or "" when reading it fails; the failure is logged and
// the walk goes on.
std::string text_or_nothing(GMimeObject* part) {
  try {
    return parse_no_multipart_text(part);
  } catch (const std::exception& e) {
    log_part_failure(std::string("part skipped: ") + e.what());
    return {};
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, so the loop below would never end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a `to` that contains `from` is not replaced again
    // without end.
    pos += to.size();
  }
}

json::value text_or_null(std::optional<std::string> text) {
  if (!text) return nullptr;
  return json::string(*text);
}

}  // namespace

mb::mime::gobject_ptr<GMimeMessage> build_message(std::string_view raw) {
  auto message = mb::mime::parse_message_for_body(raw);
  if (!message) throw std::runtime_error("GMime found no message in the text");
  return message;
}

json::object parse_msg_body(GMimeMessage* message, bool handle_atth, bool only_atth) {
  const bool attachments_on = handle_atth || only_atth;
  const body_rules::part_readers readers{
      text_or_nothing, [](GMimeObject* part) { return !detected_file_name(part).empty(); }};
  // Must outlive the loop: file.part may point into a message that walked.reparsed owns.
  const body_rules::walk_result walked = body_rules::walk(message, readers, attachments_on);

  json::array attachments;
  json::array inline_files;
  for (const body_rules::file_part& file : walked.files) {
    if (body_rules::is_inline_file(file, walked, attachments_on)) {
      if (auto record = parse_file_inline(file.part)) {
        inline_files.push_back(std::move(*record));
        continue;
      }
      // Kept as an attachment when no inline file can be made of it (its
      // Content-Id gives no file name): the image is still there to open.
    }
    // With attachment handling off, a file that is not inline, or whose inline save failed, leaves
    // no record.
    if (attachments_on) {
      if (auto record = parse_attachment(file.part, file.number)) attachments.push_back(std::move(*record));
    }
  }
  json::object body{{"plain", text_or_null(walked.plain)},
                    {"html", text_or_null(walked.html)},
                    {"attachments", std::move(attachments)},
                    {"inlinefiles", std::move(inline_files)}};
  // Runs last because it reads the inline records out of `body`; a reference whose file was not
  // saved keeps its "cid:" form.
  replace_cid_links(body);
  return body;
}

std::string parse_no_multipart_text(GMimeObject* part) {
  const std::string bytes = mb::mime::decoded_content(part);
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  return repaired(mb::mime::text_in_declared_charset(bytes, charset != nullptr ? charset : "",
                                                    mb::mime::gb_labels::common));
}

std::optional<json::object> parse_attachment(GMimeObject* part, int number) {
  try {
    std::string name = repaired(detected_file_name(part));
    // Tested after the repair, so `number` matters only when no usable name is left.
    if (name.empty()) name = body_rules::name_for_nameless(part, number);
    return store_attachment(name, mb::mime::decoded_content(part));
  } catch (const std::exception& e) {
    log_part_failure(std::string("part not saved: ") + e.what());
    return std::nullopt;
  }
}

std::optional<json::object> parse_file_inline(GMimeObject* part) {
  try {
    const char* content_id = g_mime_object_get_header(part, "Content-Id");
    // Thrown inside the try, so a missing header ends like a failed save: one log line and no
    // record.
    if (content_id == nullptr) throw std::runtime_error("inline part without Content-Id");
    return store_inline_file(mb::text::utf8_else_latin1(content_id), mb::mime::decoded_content(part));
  } catch (const std::exception& e) {
    log_part_failure(std::string("part not saved: ") + e.what());
    return std::nullopt;
  }
}

// The leading :: is needed here and in save_file; without it the name would resolve to this very
// function and recurse.
std::string attachment_data_path() { return ::attachment_data_path(); }

void save_file(const std::string& path, std::string_view bytes) { ::save_file(path, bytes); }

// Expects both keys and, in each record, string values for content_id and file_path; at() and
// as_string() throw otherwise. With content_id "logo" and file_path "/f/logo.png", src="cid:logo"
// becomes src="/f/logo.png".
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
