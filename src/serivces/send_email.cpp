/*
 * Composes one outgoing mail as a GMime tree and either renders it or submits it over SMTP. The
 * constructor makes the root, add_content and add_file hang children on it, and add_msg_header
 * adds the fields and keeps the account, settings and receivers for send_email, so it has to run
 * before sending. Both renderings share one function that differs only in hiding Bcc. Delivery
 * follows the receivers list, not the header fields, so hiding Bcc drops nobody from the envelope.
 */
#include "serivces/send_email.h"

#include <gmime/gmime.h>

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "config/config.h"
#include "mime/header_text.h"
#include "mime/html_text.h"
#include "log/log.h"
#include "platform/files.h"
#include "smtp/client.h"
#include "smtp/reply.h"

namespace {

using mb::mime::adopt;

// Bodies that go out as 7bit must keep within SMTP's line limit of 998
// octets; an ASCII text with a longer line (editors like to write whole
// documents on one line) goes quoted-printable instead.
constexpr std::size_t max_7bit_line = 998;

// A NUL byte also counts as not 7bit, so an otherwise ASCII text holding one is sent as utf-8 in
// base64.
bool is_7bit(std::string_view text) {
  // Unsigned, because a signed char would hold bytes from 0x80 up as negative numbers and the
  // range test would miss them.
  for (unsigned char c : text) {
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

// Counts the octets between line ends, without the ends themselves: a line of 998 passes, one of
// 999 returns true. Either CR or LF starts a new count.
bool has_long_line(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    run = (c == '\n' || c == '\r') ? 0 : run + 1;
    if (run > max_7bit_line) return true;
  }
  return false;
}

// Text parts are canonical on the wire: line ends become CRLF before base64
// encodes them. For 7bit and quoted-printable, GMime's writer turns LF into
// CRLF itself, so those get bare LF.
std::string normalize_line_ends(std::string_view text, bool crlf) {
  std::string out;
  // Room for one added CR per 32 bytes; a text with shorter lines merely makes the string grow.
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      // A CRLF pair is one line end, while a lone CR or LF is one each: "a\r\nb\rc" becomes
      // "a\nb\nc" when crlf is false.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (crlf) out += '\r';
      out += '\n';
    } else {
      out += c;
    }
  }
  return out;
}

// Takes the bytes undecorated and leaves the encoding to GMime when the message is written. The
// memory stream copies the buffer, so callers may pass a temporary that is gone before rendering.
void set_content(GMimePart* part, std::string_view bytes, GMimeContentEncoding encoding) {
  auto stream = adopt(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  // The wrapper's encoding describes the bytes as they are held now, which is plain; the part's
  // encoding below is the one applied on output.
  auto wrapper = adopt(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
  g_mime_part_set_content_encoding(part, encoding);
}

// Appends a field whose value is already in its wire form: GMime writes the
// raw value as it is instead of re-encoding and re-folding it.
void append_raw_header(GMimeObject* object, const char* name, const std::string& wire_value) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  // Appended with an empty value first, then fetched by the last index rather than by name, so an
  // earlier field of the same name stays untouched.
  g_mime_header_list_append(headers, name, "", nullptr);
  GMimeHeader* header = g_mime_header_list_get_header_at(headers, g_mime_header_list_get_count(headers) - 1);
  // The raw value is everything after the colon, so it needs its own leading space and closing
  // newline. The name's length is handed over because it takes up room on the first line.
  std::string raw = " " + mb::mime::fold_long_value(std::strlen(name), wire_value) + "\n";
  g_mime_header_set_raw_value(header, raw.c_str());
}

void append_mime_version(GMimeObject* object) {
  g_mime_object_append_header(object, "MIME-Version", "1.0", nullptr);
}

// GMime's text part would pick the "best" charset itself (iso-8859-1 for
// Latin-1 text) and convert the bytes; we want exactly us-ascii 7bit or
// utf-8 base64, so the content and labels are set by hand.
mb::mime::gobject_ptr<GMimeTextPart> make_text_part(const char* subtype, std::string_view text) {
  auto part = adopt(g_mime_text_part_new_with_subtype(subtype));
  GMimeObject* object = GMIME_OBJECT(part.get());
  if (is_7bit(text)) {
    g_mime_object_set_content_type_parameter(object, "charset", "us-ascii");
    // Added before the content is set, so MIME-Version comes ahead of the
    // Content-Transfer-Encoding field that set_content brings.
    append_mime_version(object);
    set_content(GMIME_PART(part.get()), normalize_line_ends(text, false),
                has_long_line(text) ? GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE
                                    : GMIME_CONTENT_ENCODING_7BIT);
  } else {
    g_mime_object_set_content_type_parameter(object, "charset", "utf-8");
    append_mime_version(object);
    set_content(GMIME_PART(part.get()), normalize_line_ends(text, true),
                GMIME_CONTENT_ENCODING_BASE64);
  }
  return part;
}

// The file's bytes, at most `room` of them. Opened without blocking (a FIFO
// with no writer would wait forever) and checked on the open handle, so the
// path cannot be swapped for something else between a check and the read.
std::string read_attachment_file(const std::string& path, std::size_t room) {
  // Optional so that the handle outlives the try block, which turns only the failures of opening
  // into messages naming the path.
  std::optional<mb::platform::file> file;
  try {
    file = mb::platform::file::open_regular_for_reading(path);
  } catch (const std::system_error& e) {
    throw std::runtime_error("cannot open attachment " + path + ": " + e.code().message());
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("attachment " + path + " is not a regular file");
  }
  const auto too_big = [&] {
    return std::runtime_error("attachment " + path + " would take the message's files over " +
                              std::to_string(MySendEmail::max_attached_bytes / (1024 * 1024)) + " MiB");
  };
  try {
    const std::uint64_t size = file->size();
    // Compared as 64 bits and before the buffer is allocated, so an oversized file costs no
    // memory. A file of exactly `room` bytes is accepted.
    if (size > room) throw too_big();
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    // One byte past its size, to notice a file that grows while being read.
    char extra = 0;
    // For a 10-byte file this reads until got is 10, then asks for one byte more: nothing ends the
    // loop, a byte means the file grew.
    for (;;) {
      const bool within = got < bytes.size();
      const std::size_t n = within ? file->read_some(bytes.data() + got, bytes.size() - got) : file->read_some(&extra, 1);
      if (n == 0) break;
      if (!within) throw std::runtime_error("attachment " + path + " grew while being read");
      got += n;
    }
    // A file that shrank ends the loop early; this cuts off the zero bytes left from the first
    // allocation.
    bytes.resize(got);
    return bytes;
  } catch (const std::system_error& e) {
    throw std::runtime_error("cannot read attachment " + path + ": " + e.code().message());
  }
}

// "to", "cc", "bcc": a list is joined with "," and no space, a text is taken
// as it is, any other value gives no field.
std::optional<std::string> address_text(const boost::json::value& value) {
  // ["a", "b"] gives "a,b". An empty list gives an empty text rather than none, so add_msg_header
  // still appends that field.
  if (const auto* text = value.if_string()) return std::string(*text);
  const auto* list = value.if_array();
  if (list == nullptr) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto* item = (*list)[i].if_string();
    if (item == nullptr) throw std::invalid_argument("address list holds a value that is not text");
    if (i > 0) joined += ',';
    joined += *item;
  }
  return joined;
}

// A value that is not text is written as JSON: 5 becomes "5" and null becomes "null", which is why
// the caller skips a null reply-to.
std::string plain_text(const boost::json::value& value) {
  if (const auto* text = value.if_string()) return std::string(*text);
  return boost::json::serialize(value);
}

// Format options are not a GObject, so they need their own release function instead of the pointer
// type used for the other GMime objects.
struct format_options_free {
  void operator()(GMimeFormatOptions* options) const noexcept { g_mime_format_options_free(options); }
};

}  // namespace

MySendEmail::MySendEmail() { construct_email_message(); }

MySendEmail::~MySendEmail() = default;

// GMime must be initialised before its first object is made. As the constructor runs this, the
// other methods can rely on message_ being set.
void MySendEmail::construct_email_message() {
  mb::mime::ensure_initialized();
  message_ = adopt(g_mime_multipart_new_with_subtype("mixed"));
  append_mime_version(GMIME_OBJECT(message_.get()));
}

// Plain text goes in before HTML because readers of multipart/alternative prefer the last form
// they can show. Each add takes its own reference, so the local pointers may release theirs on
// return.
void MySendEmail::add_content(const std::string& content) {
  auto alternative = adopt(g_mime_multipart_new_with_subtype("alternative"));
  append_mime_version(GMIME_OBJECT(alternative.get()));
  auto plain = make_text_part("plain", mb::mime::html_to_text(content));
  auto html = make_text_part("html", content);
  g_mime_multipart_add(alternative.get(), GMIME_OBJECT(plain.get()));
  g_mime_multipart_add(alternative.get(), GMIME_OBJECT(html.get()));
  g_mime_multipart_add(message_.get(), GMIME_OBJECT(alternative.get()));
}

void MySendEmail::add_file(const std::string& file_path, const std::string& file_name) {
  // The room left is the limit minus what earlier files took: after 60 MiB, 4 MiB remain. No file
  // may exceed it, so attached_bytes_ stays within the limit and the subtraction cannot wrap.
  std::string bytes = read_attachment_file(file_path, max_attached_bytes - attached_bytes_);
  // Counts file bytes before base64 enlarges them by about a third. When the read throws, neither
  // this count nor the message has changed.
  attached_bytes_ += bytes.size();
  auto part = adopt(g_mime_part_new_with_type("application", "octet-stream"));
  GMimeObject* object = GMIME_OBJECT(part.get());
  append_mime_version(object);
  set_content(part.get(), bytes, GMIME_CONTENT_ENCODING_BASE64);
  g_mime_object_append_header(object, "Content-Type", "application/octet-stream", nullptr);
  append_raw_header(object, "Content-Disposition",
                    "attachment; " + mb::mime::filename_parameter(file_name));
  g_mime_multipart_add(message_.get(), object);
}

void MySendEmail::append_header(const char* name, const std::string& wire_value) {
  append_raw_header(GMIME_OBJECT(message_.get()), name, wire_value);
}

void MySendEmail::add_msg_header(const std::string& account_name, const std::string& password,
                                 const boost::json::object& header,
                                 const boost::json::object& config,
                                 std::vector<std::string> receivers) {
  config_ = config;
  account_name_ = account_name;
  password_ = password;
  receivers_ = std::move(receivers);

  using mb::mime::address_list_value;
  // The subject is the one required field: at() throws when it is missing, whereas the fields
  // below are left out.
  append_header("Subject", mb::mime::unstructured_value(plain_text(header.at("subject"))));
  append_header("From", address_list_value(account_name));
  if (const auto* to = header.if_contains("to")) {
    if (auto text = address_text(*to)) append_header("To", address_list_value(*text));
  }
  for (auto [key, name] : {std::pair{"cc", "Cc"}, std::pair{"bcc", "Bcc"}}) {
    if (const auto* value = header.if_contains(key)) {
      if (auto text = address_text(*value)) append_header(name, address_list_value(*text));
    }
  }
  if (const auto* replyto = header.if_contains("replyto"); replyto != nullptr && !replyto->is_null()) {
    append_header("Reply-to", address_list_value(plain_text(*replyto)));
  }
}

// Hiding a header affects only this writing and leaves the message alone, so draft and submission
// texts can be taken from one object in either order.
std::string MySendEmail::render(bool keep_bcc) const {
  std::unique_ptr<GMimeFormatOptions, format_options_free> options(g_mime_format_options_new());
  g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
  if (!keep_bcc) g_mime_format_options_add_hidden_header(options.get(), "Bcc");
  auto stream = adopt(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(GMIME_OBJECT(message_.get()), options.get(), stream.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  // The byte array belongs to the stream, so its contents are copied out before the stream is
  // released.
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string MySendEmail::draft_text() const { return render(true); }

std::string MySendEmail::submission_text() const { return render(false); }

namespace {

std::uint16_t smtp_port_of(const boost::json::object& config) {
  const boost::json::value* value = config.if_contains("smtp_port");
  // -1 stands for unusable, so a missing setting, a wrong type and bad digits all end at the one
  // range check below.
  std::int64_t port = -1;
  if (value != nullptr) {
    if (const auto* number = value->if_int64()) {
      port = *number;
    } else if (const auto* unsigned_number = value->if_uint64()) {
      // Checked before the cast, since a huge unsigned number could otherwise turn into a
      // different signed one.
      port = *unsigned_number > 65535 ? -1 : static_cast<std::int64_t>(*unsigned_number);
    } else if (const auto* text = value->if_string(); text != nullptr && !text->empty() && text->size() <= 5) {
      // Five characters at most keep the sum at 99999 or less: "587" runs through 5, 58 and 587,
      // while "70000" is built and then fails the range check.
      port = 0;
      for (char c : *text) {
        if (c < '0' || c > '9') {
          port = -1;
          break;
        }
        port = port * 10 + (c - '0');
      }
    }
  }
  if (port < 1 || port > 65535) throw std::invalid_argument("invalid SMTP port in the mail-server setting");
  return static_cast<std::uint16_t>(port);
}

// Only true or the integer 1 turns the requirement on; a missing setting or any other value leaves
// it off.
bool smtp_tls_of(const boost::json::object& config) {
  const boost::json::value* value = config.if_contains("smtp_tls");
  if (value == nullptr) return false;
  if (const auto* flag = value->if_bool()) return *flag;
  if (const auto* number = value->if_int64()) return *number == 1;
  return false;
}

}  // namespace

// The coroutine reads members after it has been suspended, so this object must stay alive until it
// completes. Setting errors are thrown before any connection is tried.
boost::asio::awaitable<void> MySendEmail::send_email() {
  const auto* host = config_.if_contains("smtp_host");
  if (host == nullptr || !host->is_string() || host->as_string().empty()) {
    throw std::invalid_argument("no SMTP host in the mail-server setting");
  }
  mb::smtp::envelope env;
  env.user = account_name_;
  env.password = password_;
  env.sender = account_name_;
  env.recipients = receivers_;
  env.message = submission_text();
  env.require_tls = smtp_tls_of(config_);
  env.allow_plain_auth = config::allow_plain_login(std::string_view(host->as_string()));
  std::uint16_t port = smtp_port_of(config_);
  env.tls_from_start = mb::smtp::tls_from_start_on(port);
  // With a password there is a single attempt, so the envelope can be moved away.
  if (!access_tokens_) co_return co_await mb::smtp::submit(std::string(host->as_string()), port, std::move(env));

  const std::string server(host->as_string());
  env.access_token = co_await access_tokens_->current(server);
  try {
    // The envelope is passed without a move because a second attempt may need it, message
    // included.
    co_return co_await mb::smtp::submit(server, port, env);
  } catch (const mb::smtp::token_refused& e) {
    mb::log::info(std::string("SMTP refused the access token; renewing it: ") + e.what());
  }
  env.access_token = co_await access_tokens_->renewed(server);
  // A second refusal is not caught here, so it goes to the caller and there is no endless
  // renewing.
  co_await mb::smtp::submit(server, port, std::move(env));
}
