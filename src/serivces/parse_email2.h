#pragma once
// The fallback body parser, used when the primary parser (parse_email)
// failed on a message. It yields the same parsed body shape and follows the
// same rules for which parts are text and which are files and how texts join
// (parse_body_rules.h), but texts are always strings, text is decoded
// strictly with the declared charset only (no charset repair), attachment
// names keep encoded words, and inline files get their subtype as extension.
// Parameters and headers are read from their text as written. Runs to its
// end on the calling thread.
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mime/gmime_ptr.h"

typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeMessage GMimeMessage;

namespace parse_email2 {

// The message built from raw message text; never null. Text that does not
// start with a header is a message without headers: one text/plain part
// without charset, which reads as no text at all.
mb::mime::gobject_ptr<GMimeMessage> getMessage(std::string_view raw);

// The parsed body: the shared walk, the files saved, then the "cid:"
// replacement. Without `handle_atth` no attachment is saved.
boost::json::object parse_msg_body(GMimeMessage* message, bool handle_atth);

// The part's decoded text, or "" when its charset label names no charset
// that fits the bytes (see guess_charset) and no gb2312 retry applies.
std::string parse_no_multipart_text(GMimeObject* part);

// What follows the first "charset=" in the lower-cased Content-Type value,
// trimmed; none without "charset=".
std::optional<std::string> guess_charset(GMimeObject* part);

// The part saved as an attachment under its file-name parameter, or named
// after its place in walk order (`number`) and type when it has none; none
// when saving failed.
std::optional<boost::json::object> parse_attachment(GMimeObject* part, int number = 0);

// The part saved as "<Content-ID>.<subtype>"; none without Content-ID or
// when saving failed.
std::optional<boost::json::object> parse_file_inline(GMimeObject* part);

std::string attachment_data_path();
void save_file(const std::string& path, std::string_view bytes);

}  // namespace parse_email2
