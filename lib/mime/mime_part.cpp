/*
 * Turns raw message text into GMime objects and reads media types, headers and contents back out
 * of them as plain strings. Both public parse functions cut what stands before the header, then
 * drop repeated Content-Type fields, and hand the result to construct_message. Headers are looked
 * up on the GMime part and returned as written; contents are read from the part's stream and
 * decoded by the functions of transfer_encoding.h, with GMime's decoder kept for uuencode. When
 * GMime could not split a multipart, the text from raw_content can go to boundary_in, and the
 * boundary found there to parse_as_multipart.
 */
#include "mime/mime_part.h"

#include <vector>

#include "mime/header_block.h"
#include "mime/message_parse.h"
#include "mime/transfer_encoding.h"
#include "text/ascii.h"

namespace mb::mime {
namespace {

// A memory stream whose bytes we copy out once written.
class memory_sink {
 public:
  memory_sink() : stream_(adopt(g_mime_stream_mem_new())) {}
  GMimeStream* get() { return stream_.get(); }
  std::string bytes() {
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream_.get()));
    // A stream nothing was written to may have a null data pointer, so the empty case returns
    // before the copy.
    if (array == nullptr || array->len == 0) return {};
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
  }

 private:
  gobject_ptr<GMimeStream> stream_;
};

// Rewinds before reading, so earlier reads of the same stream do not matter, and leaves the stream
// at its end. A null stream or a failed rewind gives "".
std::string read_all(GMimeStream* stream) {
  std::string out;
  if (stream == nullptr) return out;
  if (g_mime_stream_reset(stream) == -1) return out;
  char buffer[8192];
  for (;;) {
    ssize_t n = g_mime_stream_read(stream, buffer, sizeof buffer);
    // An error (-1) ends the loop just as the end of the stream (0) does; the bytes read until
    // then are returned.
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// GMime writes the embedded message out again, header and body, into memory. The bytes are copied
// out because the sink and its buffer go away on return.
std::string message_text(GMimeMessagePart* part) {
  GMimeMessage* message = g_mime_message_part_get_message(part);
  if (message == nullptr) return {};
  memory_sink sink;
  g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, sink.get());
  return sink.bytes();
}

// GMime keeps text that belongs to no part as prologue or epilogue, so for a multipart it could
// not split this is the content. For one that was split it gives just the text around the parts.
std::string unsplit_text(GMimeMultipart* multipart) {
  std::string out;
  if (const char* prologue = g_mime_multipart_get_prologue(multipart)) out += prologue;
  if (const char* epilogue = g_mime_multipart_get_epilogue(multipart)) out += epilogue;
  return out;
}

// The name is trimmed and lower-cased, so "CONTENT-TYPE :" counts too. Folded lines must be sorted
// out by the caller first.
bool is_content_type_field(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  return mb::text::ascii_lower(mb::text::trim_ascii_space(line.substr(0, colon))) == "content-type";
}

// `raw` without the second and later Content-Type fields of its header (and
// their folded lines); nullopt when it has at most one.
std::optional<std::string> without_later_content_types(std::string_view raw) {
  std::vector<std::pair<size_t, size_t>> drop;  // [begin, end) of fields to drop
  bool seen = false;
  bool dropping = false;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t eol = raw.find('\n', pos);
    const size_t next = eol == std::string_view::npos ? raw.size() : eol + 1;
    std::string_view line = raw.substr(pos, next - pos);
    // Stopping at the blank line keeps the Content-Type fields of the body's parts untouched.
    if (line == "\n" || line == "\r\n") break;  // end of the header
    // A line holds at least one byte here, since pos is below the size, so front() is valid.
    const bool folded = line.front() == ' ' || line.front() == '\t';
    if (!folded) {
      dropping = false;
      if (is_content_type_field(line)) {
        // False for the first Content-Type and true for later ones. The value stands until the
        // next unfolded line, so folded lines share the fate of their field.
        dropping = seen;
        seen = true;
      }
    }
    if (dropping) {
      // Adjoining lines grow one range. With "Content-Type: a", "Subject: x", "Content-Type: b"
      // and the folded " c", each ending in CRLF, the third field covers [29, 46) and its fold
      // extends that to [29, 50).
      if (!drop.empty() && drop.back().second == pos) {
        drop.back().second = next;
      } else {
        drop.emplace_back(pos, next);
      }
    }
    pos = next;
  }
  // Nothing to drop: the caller parses its own text and no copy is made.
  if (drop.empty()) return std::nullopt;
  std::string out;
  out.reserve(raw.size());
  size_t from = 0;
  for (auto [begin, end] : drop) {
    out.append(raw.substr(from, begin - from));
    from = end;
  }
  out.append(raw.substr(from));
  return out;
}

gobject_ptr<GMimeMessage> parse_exactly(std::string_view raw) { return construct_message(raw); }

// True when letters, digits and "-" alone stand before the first colon, at least one of them.
// "Subject: x" passes; "To : x" and ": x" do not.
bool is_header_line(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : line.substr(0, colon)) {
    const bool name_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!name_char) return false;
  }
  return true;
}

// A null raw value becomes "", so a header without a value stays distinct from a missing one, for
// which the callers return nullopt.
std::string value_as_written(GMimeHeader* header) {
  const char* raw = g_mime_header_get_raw_value(header);
  std::string_view value = raw ? raw : "";
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

gobject_ptr<GMimeMessage> parse_message(std::string_view raw) {
  // This has to come first: without_later_content_types stops at the first blank line, and one
  // ahead of the header would end its scan too early.
  raw.remove_prefix(header_block_start(raw));
  if (auto single = without_later_content_types(raw)) return parse_exactly(*single);
  return parse_exactly(raw);
}

gobject_ptr<GMimeMessage> parse_message_for_body(std::string_view raw) {
  raw.remove_prefix(header_block_start(raw));
  // The reduced text goes through parse_message, so the rule that the first Content-Type counts
  // holds here as well. `lean` owns that text and lives until the parse is done.
  if (const auto lean = with_body_fields_only(raw)) return parse_message(*lean);
  return parse_message(raw);
}

// Checks each line together with the one before it. In "intro", "--XY ", "Content-Type:
// text/plain" the third line is a header line and the second starts with "--", which gives "XY"
// after trimming.
std::optional<std::string> boundary_in(std::string_view text) {
  std::string_view previous;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    const size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(pos, next - pos);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (previous.size() > 2 && previous.starts_with("--") && is_header_line(line)) {
      std::string_view boundary = mb::text::trim_ascii_space(previous.substr(2));
      // A candidate that is blank or longer than 200 bytes is passed over and the search goes on.
      if (!boundary.empty() && boundary.size() <= 200) return std::string(boundary);
    }
    previous = line;
    pos = next;
  }
  return std::nullopt;
}

gobject_ptr<GMimeMessage> parse_as_multipart(std::string_view subtype, std::string_view boundary,
                                             std::string_view text) {
  // These characters would end or alter the quoted boundary or the header line, so the text would
  // be parsed under another header than the one meant.
  for (char c : std::string(subtype) + std::string(boundary)) {
    if (c == '"' || c == '\\' || c == '\r' || c == '\n' || c == '\0') return nullptr;
  }
  std::string whole = "Content-Type: multipart/" + std::string(subtype) + "; boundary=\"" +
                      std::string(boundary) + "\"\r\n\r\n";
  whole.append(text);
  // The header made above has a single Content-Type and starts at the first byte, so the
  // preparations of parse_message are not needed.
  return parse_exactly(whole);
}

std::string media_type(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (type == nullptr) return "text/plain";
  const char* major = g_mime_content_type_get_media_type(type);
  const char* minor = g_mime_content_type_get_media_subtype(type);
  std::string result =
      mb::text::ascii_lower(major ? major : "") + "/" + mb::text::ascii_lower(minor ? minor : "");
  // GMime turns a Content-Type it cannot read into application/octet-stream;
  // such a part counts as having no usable type, which means text/plain.
  if (result == "application/octet-stream") {
    // Tells a type the sender wrote from GMime's substitute. "Application/Octet-Stream; name=a"
    // equals the result once cut at ";" and lower-cased, and stays; a bare "text" differs and
    // becomes text/plain.
    if (auto written = raw_header(part, "Content-Type")) {
      std::string_view value = *written;
      value = mb::text::trim_ascii_space(value.substr(0, value.find(';')));
      if (mb::text::ascii_lower(value) != result) return "text/plain";
    }
  }
  return result;
}

std::optional<std::string> raw_header(GMimeObject* part, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(part);
  if (headers == nullptr) return std::nullopt;
  GMimeHeader* header = g_mime_header_list_get_header(headers, name);
  if (header == nullptr) return std::nullopt;
  return value_as_written(header);
}

std::optional<std::string> last_raw_header(GMimeObject* part, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(part);
  if (headers == nullptr) return std::nullopt;
  // Walks from the end, so the first match is the last such header. An empty list starts at -1 and
  // skips the loop.
  for (int i = g_mime_header_list_get_count(headers) - 1; i >= 0; --i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* header_name = g_mime_header_get_name(header);
    if (header_name != nullptr && mb::text::ascii_iequals(header_name, name)) return value_as_written(header);
  }
  return std::nullopt;
}

std::string decoded_content(GMimeObject* part) {
  if (GMIME_IS_PART(part)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (content == nullptr) return {};
    // The encoding comes from the header as written, not from GMime's own reading of it. A missing
    // header counts as "", which means identity.
    switch (transfer_encoding_of(raw_header(part, "Content-Transfer-Encoding").value_or(""))) {
      case transfer_encoding::base64:
        return base64_as_far_as_it_goes(read_all(g_mime_data_wrapper_get_stream(content)));
      case transfer_encoding::quoted_printable:
        return quoted_printable_decode(read_all(g_mime_data_wrapper_get_stream(content)));
      case transfer_encoding::uuencode:
        break;  // GMime's own decoder
      case transfer_encoding::identity:
        return read_all(g_mime_data_wrapper_get_stream(content));
    }
    // Reached for uuencode: write_to_stream applies the wrapper's decoding, whereas the other
    // cases read the stored bytes directly.
    memory_sink sink;
    g_mime_data_wrapper_write_to_stream(content, sink.get());
    return sink.bytes();
  }
  if (GMIME_IS_MESSAGE_PART(part)) return message_text(GMIME_MESSAGE_PART(part));
  if (GMIME_IS_MULTIPART(part)) return unsplit_text(GMIME_MULTIPART(part));
  return {};
}

// Takes the same path by part type as decoded_content, but reads the stored bytes without looking
// at the encoding.
std::string raw_content(GMimeObject* part) {
  if (GMIME_IS_PART(part)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (content == nullptr) return {};
    return read_all(g_mime_data_wrapper_get_stream(content));
  }
  if (GMIME_IS_MESSAGE_PART(part)) return message_text(GMIME_MESSAGE_PART(part));
  if (GMIME_IS_MULTIPART(part)) return unsplit_text(GMIME_MULTIPART(part));
  return {};
}

}  // namespace mb::mime
