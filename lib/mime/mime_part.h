#pragma once
// What the body parsers need from a GMime part, as plain values. Include this
// only where GMime objects are handled; it brings in <gmime/gmime.h>.
#include <gmime/gmime.h>

#include <optional>
#include <string>
#include <string_view>

#include "mime/gmime_ptr.h"

namespace mb::mime {

// Builds a message from raw message text with GMime's default options (its
// tolerant parser). Null when GMime finds no message in the text, which it
// does when the text does not start with a header; blank lines before the
// header do not count (header_block.h). Of several Content-Type
// fields in the message's own header the first counts, as in common mail
// clients (GMime alone would take the last).
gobject_ptr<GMimeMessage> parse_message(std::string_view raw);

// parse_message for reading the message's body: the fields of its own
// header that no reading of a body looks at are left out first
// (with_body_fields_only), so the message's header holds only those.
gobject_ptr<GMimeMessage> parse_message_for_body(std::string_view raw);

// The boundary that `text` (a multipart's content that GMime could not split
// with the declared boundary) really uses: the first line "--X" directly
// followed by a header line. None when there is no such line.
std::optional<std::string> boundary_in(std::string_view text);

// `text` read as the content of a multipart/`subtype` with `boundary`; the
// message's part is that multipart. Null when the boundary cannot be written
// into a header.
gobject_ptr<GMimeMessage> parse_as_multipart(std::string_view subtype, std::string_view boundary,
                                             std::string_view text);

// type/subtype in lower case, without parameters. A part without
// Content-Type gets GMime's default (text/plain; message/rfc822 inside
// multipart/digest); one whose Content-Type is present but unusable counts
// as text/plain.
std::string media_type(GMimeObject* part);

// The first header of that name (compared without regard to case), as
// written in the message: leading blanks and the line end removed, folding
// kept. nullopt when the part has no such header.
std::optional<std::string> raw_header(GMimeObject* part, const char* name);

// The same for the last header of that name: of a field a message has at
// most once (Subject) but carries repeated, the last one counts.
std::optional<std::string> last_raw_header(GMimeObject* part, const char* name);

// The part's content after transfer decoding (base64, quoted-printable,
// uuencode), as bytes, with the forgiving reading of transfer_encoding.h:
// loosely written encoding names are understood, unknown ones mean the bytes
// as they stand, base64 is decoded as far as it goes. An embedded message
// gives its full text.
std::string decoded_content(GMimeObject* part);

// The part's content exactly as it stands in the message text, not transfer
// decoded. A multipart that GMime could not split gives the text it kept
// (GMime stores it with LF line ends).
std::string raw_content(GMimeObject* part);

}  // namespace mb::mime
