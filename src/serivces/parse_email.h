#pragma once
// The primary body parser: walks a message built by GMime (the tolerant MIME
// parser) into a parsed body
//   {plain: text|null, html: text|null, attachments: [...], inlinefiles: [...]}
// saving attachments and inline parts as files in the attachment folder.
// Which parts are text and which are files, and how texts join, follow the
// rules both parsers share (parse_body_rules.h); here every text and file
// name goes through the charset repair. A parse runs to its end on the
// calling thread (the event loop); it writes files, never the store.
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mime/gmime_ptr.h"
#include "serivces/charset_repair.h"

typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeMessage GMimeMessage;

namespace parse_email {

using ::handle_code_str;

// The message GMime builds from raw message text, for reading its body: of
// its own header only the fields a body reading looks at are built
// (mb::mime::parse_message_for_body). Throws std::runtime_error when GMime
// finds none (the text does not start with a header); for the callers that
// counts as a failure of this parser.
mb::mime::gobject_ptr<GMimeMessage> build_message(std::string_view raw);

// The parsed body of `message`. Attachment handling is on when either flag
// is set; without it, text parts whose disposition is attachment are read as
// text and only inline files are saved.
boost::json::object parse_msg_body(GMimeMessage* message, bool handle_atth = false,
                                   bool only_atth = false);

// The part's text after transfer decoding, in its declared charset, repaired.
std::string parse_no_multipart_text(GMimeObject* part);

// The part saved as an attachment: {name, path, size}, or none. A part that
// names no file is named after its place in walk order (`number`) and type.
std::optional<boost::json::object> parse_attachment(GMimeObject* part, int number = 0);

// The part saved as an inline file under its Content-Id: {content_id,
// file_path}, or none.
std::optional<boost::json::object> parse_file_inline(GMimeObject* part);

// The attachment folder, created when missing (throws when it cannot be).
std::string attachment_data_path();
// Write-once: nothing happens when something already stands at `path`.
void save_file(const std::string& path, std::string_view bytes);

// In `body`'s html (when it holds text) every "cid:<content_id>" of each
// inline-file record, in list order, becomes that record's file_path. Exact
// and case-sensitive, so "CID:..." stays.
void replace_cid_links(boost::json::object& body);

}  // namespace parse_email
