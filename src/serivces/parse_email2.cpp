/*
 * Builds the body with the same walk, save loop and "cid:" replacement as parse_email, but reads
 * each part its own way. A text's charset label is cut from the raw Content-Type, turned into
 * iconv names and tried strictly, with a lenient GB18030 decode as the last resort for gb2312
 * mail. When nothing decodes, the text is empty rather than guessed. A std::exception while
 * reading or saving one part is logged, and the remaining parts are still handled.
 */
#include "serivces/parse_email2.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <exception>
#include <stdexcept>
#include <vector>

#include "mime/header_params.h"
#include "mime/mime_part.h"
#include "serivces/attachment_store.h"
#include "serivces/parse_body_rules.h"
#include "serivces/parse_email.h"
#include "serivces/part_failure_log.h"
#include "text/ascii.h"
#include "text/charset.h"
#include "text/utf8.h"

namespace parse_email2 {
namespace json = boost::json;

namespace {

// A charset label matched the way codec names are: case ignored, every run of
// characters other than letters, digits and dots one separator, separators
// at the ends ignored. Gives the iconv names to try, or none.
std::vector<std::string> iconv_names_for_label(std::string_view label) {
  // A separator is only remembered here and written once a further kept character follows, which
  // merges runs and drops those at the ends. So "ISO--8859-1" gives "iso_8859_1", and a label
  // still in its quotes, "\"utf-8\"", gives "utf_8".
  std::string normal;
  bool pending_separator = false;
  for (char ch : label) {
    if (mb::text::is_ascii_alnum(ch) || ch == '.') {
      if (pending_separator && !normal.empty()) normal.push_back('_');
      pending_separator = false;
      normal.push_back(mb::text::ascii_lower(ch));
    } else {
      pending_separator = true;
    }
  }
  // A label of nothing but separators, such as a pair of quotes, names no charset.
  if (normal.empty()) return {};
  if (normal == "latin_1" || normal == "latin1" || normal == "l1") return {"ISO-8859-1"};
  if (normal == "utf8" || normal == "utf_8" || normal == "u8") return {"UTF-8"};
  // Offers both spellings, dashes first: "iso_8859_1" gives "iso-8859-1", then "iso_8859_1". A
  // name without separators, such as "gb2312", is the same either way and is tried once.
  std::string dashed = normal;
  for (char& c : dashed) {
    if (c == '_') c = '-';
  }
  if (dashed == normal) return {normal};
  return {dashed, normal};
}

std::optional<std::string> decode_with_label(const std::string& bytes, std::string_view label) {
  for (const std::string& name : iconv_names_for_label(label)) {
    if (auto text = mb::text::decode_strict(bytes, name)) return text;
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
      // A header found without a value gives "", which stays distinct from no header at all.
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
  // The Content-Type name is asked for only when no filename came back; a filename that came back
  // empty blocks it and ends as none below.
  if (!name) {
    if (auto type = mb::mime::raw_header(part, "Content-Type")) {
      name = mb::mime::header_parameter(*type, "name");
    }
  }
  // Callers test only whether a value is present, so an empty name must not count as one.
  if (name && name->empty()) return std::nullopt;
  return name;
}

}  // namespace

mb::mime::gobject_ptr<GMimeMessage> getMessage(std::string_view raw) {
  if (auto message = mb::mime::parse_message(raw)) return message;
  // Without headers the whole text is the body of a text/plain part without
  // charset, which gives no text; a message without any part reads the same.
  return mb::mime::adopt(g_mime_message_new(TRUE));
}

json::object parse_msg_body(GMimeMessage* message, bool handle_atth) {
  // The reader catches its own exceptions, so an unreadable part adds no text and the walk goes
  // on. The name check uses the same file_name as parse_attachment, so both agree on which parts
  // are nameless.
  const body_rules::part_readers readers{
      [](GMimeObject* part) {
        try {
          return parse_no_multipart_text(part);
        } catch (const std::exception& e) {
          log_part_failure(std::string("part skipped: ") + e.what());
          return std::string();
        }
      },
      [](GMimeObject* part) { return file_name(part).has_value(); }};
  // Holds any reparsed messages that file.part may point into, so it has to stay alive until the
  // files are saved.
  const body_rules::walk_result walked = body_rules::walk(message, readers, handle_atth);

  json::array attachments;
  json::array inline_files;
  for (const body_rules::file_part& file : walked.files) {
    if (body_rules::is_inline_file(file, walked, handle_atth)) {
      if (auto record = parse_file_inline(file.part)) {
        inline_files.push_back(std::move(*record));
        continue;
      }
      // Kept as an attachment when no inline file can be made of it (its
      // Content-Id gives no file name): the image is still there to open.
    }
    if (handle_atth) {
      if (auto record = parse_attachment(file.part, file.number)) attachments.push_back(std::move(*record));
    }
  }
  // Absent texts become "", so replace_cid_links finds a string under "html" even when the message
  // has no HTML.
  json::object body{{"plain", walked.plain.value_or("")},
                    {"html", walked.html.value_or("")},
                    {"attachments", std::move(attachments)},
                    {"inlinefiles", std::move(inline_files)}};
  parse_email::replace_cid_links(body);
  return body;
}

std::string parse_no_multipart_text(GMimeObject* part) {
  const std::string bytes = mb::mime::decoded_content(part);
  if (bytes.empty()) return {};
  if (auto label = guess_charset(part)) {
    // Strict decoding is all or nothing: one byte sequence that does not fit the label rejects the
    // whole text and leads to the retry below.
    if (auto text = decode_with_label(bytes, *label)) return *std::move(text);
  }
  // Mail labelled gb2312 often holds characters of the wider GB18030.
  auto written = content_type_as_written(part);
  if (written && written->find("gb2312") != std::string::npos) {
    // Drops the bytes that do not fit instead of failing, so a damaged character does not cost the
    // rest of the text.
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
  // The 8 skips "charset=" itself. Quotes stay: text/plain; charset="UTF-8" gives "utf-8" still in
  // its quotes, which iconv_names_for_label strips.
  return std::string(mb::text::trim_ascii_space(std::string_view(lowered).substr(at + 8)));
}

std::optional<json::object> parse_attachment(GMimeObject* part, int number) {
  try {
    // Called for its effect: the folder is created, or the failure thrown, before the part is
    // decoded. The throw lands in the catch below.
    attachment_data_path();
    auto name = file_name(part);
    if (!name) name = body_rules::name_for_nameless(part, number);
    return store_attachment(*name, mb::mime::decoded_content(part));
  } catch (const std::exception& e) {
    log_part_failure(std::string("part not saved: ") + e.what());
    return std::nullopt;
  }
}

std::optional<json::object> parse_file_inline(GMimeObject* part) {
  try {
    auto content_id = mb::mime::raw_header(part, "Content-ID");
    if (!content_id) throw std::runtime_error("inline part without Content-ID");
    const std::string type = mb::mime::media_type(part);
    // "image/png" gives "png". Without a slash, find returns npos, and adding 1 wraps to 0, so the
    // whole type is used.
    const std::string subtype = type.substr(type.find('/') + 1);
    return store_inline_file(mb::text::utf8_else_latin1(*content_id), mb::mime::decoded_content(part), subtype);
  } catch (const std::exception& e) {
    log_part_failure(std::string("part not saved: ") + e.what());
    return std::nullopt;
  }
}

// The :: picks the global function; an unqualified call would be this function calling itself, and
// the same goes for save_file.
std::string attachment_data_path() { return ::attachment_data_path(); }

void save_file(const std::string& path, std::string_view bytes) { ::save_file(path, bytes); }

}  // namespace parse_email2
