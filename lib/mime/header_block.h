#pragma once
// A header block (the text of BODY[HEADER.FIELDS (...)], or a message's
// header) split into its fields, as GMime's parser splits a message header.
// Well-formed blocks, which is nearly all mail, are split here directly:
// building a whole GMime message for each block cost several times the
// split. Anything else goes through GMime itself, so the result is the same
// for every input. Plain functions over bytes; never throw except
// std::bad_alloc.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mb::mime {

struct header_field {
  std::string name;       // as written, without the colon
  std::string raw_value;  // after the colon up to and with the line end, folds included
  bool operator==(const header_field&) const = default;
};

// The fields of `text` in order when every line up to the first empty one
// (or the end) is either "Name:value" with a name of letters, digits and
// '-' that does not start with "Content-" (GMime gives those to the body
// part), or a fold (a line starting with a blank) after such a line, and no
// byte is NUL; nothing otherwise.
std::optional<std::vector<header_field>> split_well_formed_header(std::string_view text);

// The fields of `text` as GMime's message parser gives them; none when it
// finds no message there.
std::vector<header_field> header_fields_by_gmime(std::string_view text);

// split_well_formed_header, else header_fields_by_gmime.
std::vector<header_field> header_fields(std::string_view text);

// Where the header block of a message text starts: past the lines at its
// start that are empty or hold only blanks, when a header block follows them
// (every line up to the next empty one a "Name:value" field or a fold of
// one); 0 otherwise. Mail saved and imported again sometimes begins so, and
// a parser would take the first of those lines for the end of an empty
// header.
size_t header_block_start(std::string_view text);

// `text`, a message, with its header cut down to the fields GMime gives to
// the message's body part (Content-*), MIME-Version and its first field (so
// that it still starts with a header), in their order with their folds; the
// body after the header as it stands. Only when every line up to the first
// empty one is "Name:value" with a name of letters, digits and '-', or a fold
// of such a line, and no byte is NUL; nothing otherwise (and nothing when no
// field would go). Reading a body needs no other field of the message's own
// header, and GMime builds an object for each (Received, DKIM-Signature,
// X-...), which cost about as much as the rest of the parse.
std::optional<std::string> with_body_fields_only(std::string_view text);

}  // namespace mb::mime
