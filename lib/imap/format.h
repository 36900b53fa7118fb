#pragma once
// Command formatting: how our values are written into IMAP commands. A value
// holding CR, LF or NUL can never go out as a quoted string (the server
// would read the rest as a new command): those throw std::invalid_argument.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mb::imap {

// True when `s` can be sent bare: non-empty, 7-bit, no atom-specials
// ( ) { SP CTL % * " \ ].
bool is_atom(std::string_view s);

// "..." with quoted-specials (" and \) escaped.
std::string quote(std::string_view s);

// An astring (mailbox names, LOGIN arguments): an atom where `s` allows it,
// otherwise a quoted string.
std::string astring(std::string_view s);

// A command as it goes on the wire, without its tag. chunks[0] follows the
// tag; every later chunk is sent only after the server's "+" continuation
// (that is how a synchronising literal travels). The last chunk ends the
// command; the connection adds the tag, the blank and the final CRLF.
struct command {
  std::vector<std::string> chunks;
  // Shown in logs and failures instead of the chunks (never a password).
  std::string label;
  // Turn the connection into TLS when this command is answered OK.
  bool starts_tls = false;
};

command make_command(std::string text);                          // no literal
// `head` + " {n}" ... then the n bytes of `literal` as a synchronising literal.
command make_literal_command(std::string head, std::string literal);

// AUTHENTICATE for a SASL mechanism whose client speaks once (XOAUTH2):
// with SASL-IR (RFC 4959) `initial_response` (base64) rides on the command,
// otherwise it answers the server's first "+". A server that refuses may
// send its reason as one more "+" challenge first, which gets the empty line
// the mechanism asks for; then comes the NO. The label hides the response.
command make_authenticate_command(std::string_view mechanism, std::string initial_response, bool sasl_ir);

// "a:b" of whole numbers in decimal.
std::string sequence_range(std::uint64_t first, std::uint64_t last);

}  // namespace mb::imap
