#include "handle/mail_handler_sync.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>


#include "db/dao.h"
#include "json/writer.h"
#include "log/log.h"
#include "serivces/account_manager.h"
#include "serivces/body_batch.h"
#include "serivces/mail_sync.h"
#include "serivces/mailproxy.h"
#include "serivces/sync_state.h"
#include "serivces/util.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::uint64_t window_size = 50;  // a window spans first .. first + 50

// A header value as the text its NOT NULL column takes: an absent header is
// the empty text, so the message is still stored.
json::value text_or_empty(const json::object& header, std::string_view key) {
  const json::value* v = header.if_contains(key);
  return (v == nullptr || v->is_null()) ? json::value("") : *v;
}

// The titles of one folder of one account.
Conditions folder_of_account(const std::string& mail_box, int64_t account_id) {
  Conditions c;
  c.emplace_back("mail_box", json::value(mail_box));
  c.emplace_back("mail_uid_id", account_id);
  return c;
}

}  // namespace

json::object title_record_of(json::object header, const std::string& mail_box, int64_t account_id) {
  json::object title;
  const json::value* message_id = header.if_contains("message-id");
  title["msg_id"] = message_id != nullptr ? *message_id : json::value("");
  title["uuid"] = header.at("uuid");
  title["mail_box"] = mail_box;
  title["subject"] = text_or_empty(header, "subject");
  title["to"] = text_or_empty(header, "to");
  for (const char* optional : {"cc", "bcc"})
    if (const json::value* v = header.if_contains(optional)) title[optional] = *v;
  title["from"] = text_or_empty(header, "from");
  const json::value* date = header.if_contains("date");
  if (date != nullptr && date->is_string() && !date->as_string().empty()) {
    title["date"] = *date;
    const auto stamp = gmTimestampFromAscTime(std::string_view(date->as_string()));
    if (stamp && *stamp != 0) title["gm_time"] = *stamp;
  } else {
    title["date"] = nullptr;  // refused by the store: logged and skipped
  }
  const json::value* flags = header.if_contains("flags");
  title["tag"] = mb::json::dumps(flags != nullptr ? *flags : json::value(json::array()), mb::json::form::ascii);
  title["mail_uid_id"] = account_id;
  return title;
}

asio::awaitable<json::array> BackGetMailTitle::next_window(MailProxy& proxy, const std::string& mail_box,
                                                           std::optional<std::uint32_t> validity) {
  const json::array newest =
      co_await mail_dao->query_title(folder_of_account(mail_box, account->id),
                                     "order by uuid desc limit 1");
  if (newest.empty()) co_return co_await proxy.queryMailList(mail_box, 1, 1 + window_size, false, validity);

  const std::uint64_t n = mail_sync::uid_of(newest.at(0).as_object());
  json::array headers = co_await proxy.queryMailList(mail_box, n + 1, n + 1 + window_size, true, validity);
  if (!headers.empty()) co_return headers;

  // Nothing in the UID window: carry on from where the newest stored message
  // sits now, which crosses UID gaps wider than one window; when it is gone,
  // start over at the top of the folder.
  const json::array self = co_await proxy.queryMailList(mail_box, n, n, true, validity);
  if (self.empty()) co_return co_await proxy.queryMailList(mail_box, 1, 1 + window_size, false, validity);
  const auto s = self.at(0).at("index").to_number<std::uint64_t>();
  co_return co_await proxy.queryMailList(mail_box, s + 1, s + 1 + window_size, false, validity);
}

asio::awaitable<int64_t> BackGetMailTitle::syncMailListToDb(std::string mail_box, json::array headers) {
  // The UIDs of this window already stored, read once; the batch holds its
  // folder's turn, so nobody else stores into this folder meanwhile.
  std::uint64_t low = UINT64_MAX, high = 0;
  for (const auto& h : headers) {
    if (const json::value* uid = h.as_object().if_contains("uuid"); uid != nullptr && uid->is_number()) {
      low = std::min(low, uid->to_number<std::uint64_t>());
      high = std::max(high, uid->to_number<std::uint64_t>());
    }
  }
  std::set<std::uint64_t> stored;
  if (low <= high) {
    json::array range;
    range.emplace_back(low);
    range.emplace_back(high);
    const json::array rows = co_await mail_dao->query_title(
        folder_of_account(mail_box, account->id), "and uuid >= ? and uuid <= ?", std::move(range));
    for (const auto& row : rows) stored.insert(row.at("uuid").to_number<std::uint64_t>());
  }

  // The window's new titles go into the store in one transaction.
  std::vector<json::object> titles;
  std::vector<std::uint64_t> uids;
  for (auto& h : headers) {
    try {
      json::object title = title_record_of(std::move(h.as_object()), mail_box, account->id);
      const auto uid = title.at("uuid").to_number<std::uint64_t>();
      if (!stored.insert(uid).second) continue;
      titles.push_back(std::move(title));
      uids.push_back(uid);
    } catch (const std::exception& e) {
      mb::log::error(e.what());
    }
  }
  int64_t count = 0;
  if (titles.empty()) co_return count;
  const std::vector<std::optional<std::string>> failures = co_await mail_dao->add_titles(std::move(titles));
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (failures[i]) {
      mb::log::error(*failures[i]);
      continue;
    }
    sync_state->raise_body_ceiling(account->id, static_cast<int64_t>(uids[i]));
    ++count;
  }
  co_return count;
}

asio::awaitable<ResultFormatter> BackGetMailTitle::task() {
  const std::string mail_box = getArg("mail_box").str();
  return status3_on_failure([this, mail_box]() -> asio::awaitable<ResultFormatter> {
    std::pair<int64_t, std::string> folder_key(account->id, mail_box);
    auto turn = co_await sync_state->header_locks.lock(std::move(folder_key));
    MailProxy& proxy = require_proxy();
    std::optional<std::uint32_t> known = co_await folder_validity(mail_box);
    auto window = co_await attempt(next_window(proxy, mail_box, known));
    if (window.failure && window.failure->cause() != MailCause::folder_changed) window.failure->rethrow();
    json::array headers;
    if (window.failure) {
      mb::log::info(window.failure->text() + "; its stored titles are removed and it is synced from the top");
      const std::uint32_t changed = window.failure->uidvalidity();
      co_await mail_dao->forget_folder(account->id, mail_box, changed);
      headers = co_await next_window(proxy, mail_box, changed);
    } else {
      headers = std::move(*window.value);
    }
    if (!window.failure && !known) {
      // The folder's first batch (or a store from before the value was
      // kept): what is stored from now on belongs to the value seen now.
      if (const auto now = proxy.client->uidValidity(mail_box))
        co_await mail_dao->set_uidvalidity(account->id, mail_box, *now);
    }
    int64_t count = 0;
    if (!headers.empty()) count = co_await syncMailListToDb(mail_box, std::move(headers));
    co_return ResultFormatter(3, "单次同步完成", count);
  });
}

asio::awaitable<ResultFormatter> BackGetMailContent::task() {
  BodyBatch batch(*mail_dao, *sync_state, account, mail_proxy);
  if (const std::optional<std::string> failure = co_await batch.select_titles()) {
    co_return failure_reply(*failure);
  }
  co_await batch.pass_over_stored();
  co_await batch.take_read_ahead();
  co_await batch.fetch_by_folder();
  co_await batch.fetch_one_by_one();
  co_await batch.read_next_batch_ahead();
  co_await batch.parse();
  co_await batch.store();
  co_return ResultFormatter(3, "单次同步完成", co_await batch.reply());
}
