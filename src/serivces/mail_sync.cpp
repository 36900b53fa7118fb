/*
 * Fetches one title's message through MailProxy and turns its text into a record for the store.
 * fetch_content chains the two halves: fetch_message waits for the server, then content_record_of
 * parses without suspending. An empty optional means the message is gone, while failures travel as
 * exceptions. Both coroutines hold proxy and title by reference, so the caller must keep them
 * alive until the result arrives.
 */
#include "serivces/mail_sync.h"

#include <boost/json/serialize.hpp>
#include <string>
#include <string_view>

#include "json/writer.h"
#include "serivces/mail_failure.h"
#include "serivces/mailproxy.h"
#include "serivces/parse_body.h"
#include "serivces/part_failure_log.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace mail_sync {

std::uint64_t uid_of(const json::object& title) { return title.at("uuid").to_number<std::uint64_t>(); }

asio::awaitable<std::optional<std::string>> fetch_message(MailProxy& proxy, const json::object& title,
                                                          std::optional<std::uint32_t> uidvalidity) {
  auto fetched = co_await attempt(
      proxy.queryMailDetail(std::string(title.at("mail_box").as_string()), uid_of(title), uidvalidity));
  if (fetched.failure) {
    // A message too large is as hopeless as one no parser reads.
    if (fetched.failure->cause() == MailCause::too_large) throw BodyRejected(fetched.failure->text());
    fetched.failure->rethrow();
  }
  const json::object& detail = *fetched.value;
  if (detail.empty()) co_return std::nullopt;
  // detail is keyed by sequence number, which is not known here; only one UID was asked for, so
  // the first entry is taken.
  co_return std::string(detail.begin()->value().as_object().at("RFC822").as_string());
}

asio::awaitable<std::optional<json::object>> fetch_content(MailProxy& proxy, const json::object& title,
                                                           json::value title_id,
                                                           std::optional<std::uint32_t> uidvalidity) {
  const std::optional<std::string> raw = co_await fetch_message(proxy, title, uidvalidity);
  if (!raw) co_return std::nullopt;
  co_return content_record_of(*raw, std::move(title_id));
}

json::object content_record_of(std::string_view raw, json::value title_id) {
  // Built before the parse so that it is in place throughout, and before title_id is moved into
  // the record.
  const part_failure_scope failures_name("title " + json::serialize(title_id));
  json::object body = parse_message_text(raw);
  json::object record;
  record.reserve(5);
  record["plain"] = std::move(body["plain"]);
  record["html"] = std::move(body["html"]);
  record["attachments"] = mb::json::dumps(body["attachments"], mb::json::form::ascii);
  record["title_id"] = std::move(title_id);
  record["content"] = "";
  return record;
}

}  // namespace mail_sync
