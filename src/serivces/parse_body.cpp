/*
 * Parses a raw message with parse_email and, if that throws, starts over from the same raw text
 * with parse_email2.
 */
#include "serivces/parse_body.h"

#include <exception>
#include <string>

#include "serivces/parse_email.h"
#include "serivces/parse_email2.h"
#include "serivces/part_failure_log.h"

boost::json::object parse_message_text(std::string_view raw) {
  try {
    auto message = parse_email::build_message(raw);
    return parse_email::parse_msg_body(message.get(), true);
  } catch (const std::exception& e) {
    // Logged here because BodyRejected carries the second failure's text alone.
    log_part_failure(std::string("primary parse failed, trying the fallback parser: ") + e.what());
  }
  try {
    auto message = parse_email2::getMessage(raw);
    return parse_email2::parse_msg_body(message.get(), true);
  } catch (const std::exception& e) {
    throw BodyRejected(e.what());
  }
}
