#pragma once
// The one way the system turns a fetched message into a parsed body: the
// primary parser first, the fallback parser when the primary one fails in any
// way. Used by the body synchronisation and by /get_mail_content. Runs to its
// end on the calling thread (the store's writer for a body batch, or the event
// loop for a message read on the spot); writes attachment files only.
#include <boost/json/object.hpp>
#include <stdexcept>
#include <string_view>

// Both parsers failed on the message. The text is the fallback parser's
// failure. Callers tell this apart from fetch and store failures: a message
// rejected like this will fail the same way every time it is parsed.
class BodyRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// {plain, html, attachments, inlinefiles} of the raw message text. Throws
// BodyRejected when neither parser gives a body.
boost::json::object parse_message_text(std::string_view raw);
