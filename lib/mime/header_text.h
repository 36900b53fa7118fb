#pragma once
// Header field values for messages we compose, written in their final wire
// form so that GMime's own encoder and folder (which pick their own charsets,
// split file names into RFC 2231 continuations and fold at 78 columns) never
// touch them. Every function here returns text free of CR, LF and NUL: a value
// from the client can never start a header line of its own.
#include <string>
#include <string_view>

namespace mb::mime {

// True when every byte is printable ASCII (or a tab): such a value may go on
// the wire as it is.
bool is_plain_header_text(std::string_view value);

// Line breaks inside a value become one space each (what unfolding would
// make of them); other control bytes except tab are dropped.
std::string flatten_header_value(std::string_view value);

// RFC 2047 "B" encoded words in UTF-8 for the whole of `utf8`, each word at
// most 75 characters and never splitting a character, separated by one space.
std::string encode_words(std::string_view utf8);

// An unstructured value (Subject): unchanged when plain, else encoded words.
std::string unstructured_value(std::string_view value);

// An address list value (From, To, Cc, Bcc, Reply-to): unchanged when plain;
// otherwise only the display names become encoded words, the addresses stay
// readable, so that a reader still finds each mailbox.
std::string address_list_value(std::string_view value);

// `filename="..."` (backslash before an inner quote or backslash) for a plain
// name, else the RFC 2231 form `filename*=utf-8''` with percent-encoded bytes.
std::string filename_parameter(std::string_view name);

// Folds one header line that would exceed the 998 octets that RFC 5322
// allows, breaking before a space or after a comma; lines within the limit
// (nearly all) stay on one line. `name_length` is the length of "Name".
// Returns the value with "\n " at each fold.
std::string fold_long_value(std::size_t name_length, std::string_view value);

}  // namespace mb::mime
