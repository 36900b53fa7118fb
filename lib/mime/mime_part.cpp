#include "mime/mime_part.h"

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
    if (array == nullptr || array->len == 0) return {};
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
  }

 private:
  gobject_ptr<GMimeStream> stream_;
};

std::string read_all(GMimeStream* stream) {
  std::string out;
  if (stream == nullptr) return out;
  if (g_mime_stream_reset(stream) == -1) return out;
  char buffer[8192];
  for (;;) {
    ssize_t n = g_mime_stream_read(stream, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::string message_text(GMimeMessagePart* part) {
  GMimeMessage* message = g_mime_message_part_get_message(part);
  if (message == nullptr) return {};
  memory_sink sink;
  g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, sink.get());
  return sink.bytes();
}

std::string unsplit_text(GMimeMultipart* multipart) {
  std::string out;
  if (const char* prologue = g_mime_multipart_get_prologue(multipart)) out += prologue;
  if (const char* epilogue = g_mime_multipart_get_epilogue(multipart)) out += epilogue;
  return out;
}

}  // namespace

gobject_ptr<GMimeMessage> parse_message(std::string_view raw) {
  ensure_initialized();
  auto stream = adopt(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  auto parser = adopt(g_mime_parser_new_with_stream(stream.get()));
  return adopt(g_mime_parser_construct_message(parser.get(), nullptr));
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
  const char* raw = g_mime_header_get_raw_value(header);
  std::string_view value = raw ? raw : "";
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  return std::string(value);
}

std::string decoded_content(GMimeObject* part) {
  if (GMIME_IS_PART(part)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (content == nullptr) return {};
    memory_sink sink;
    g_mime_data_wrapper_write_to_stream(content, sink.get());
    return sink.bytes();
  }
  if (GMIME_IS_MESSAGE_PART(part)) return message_text(GMIME_MESSAGE_PART(part));
  if (GMIME_IS_MULTIPART(part)) return unsplit_text(GMIME_MULTIPART(part));
  return {};
}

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
