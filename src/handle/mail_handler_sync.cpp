#include "handle/mail_handler_sync.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/dao.h"
#include "json/writer.h"
#include "log/log.h"
#include "serivces/account_manager.h"
#include "serivces/body_readahead.h"
#include "serivces/mail_sync.h"
#include "serivces/mailproxy.h"
#include "serivces/parse_body.h"
#include "serivces/util.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::uint64_t window_size = 50;  // a window spans first .. first + 50

// Never destroyed: waiters hold timers of the loop, and the loop may already
// be gone when static objects are torn down at exit.
mb::async::keyed_lock<std::pair<int64_t, std::string>>& header_locks() {
  static auto& locks = *new mb::async::keyed_lock<std::pair<int64_t, std::string>>();
  return locks;
}

// Per account, a UID above which every title already has its body, so the
// body batch's search starts there instead of passing over every title
// copied so far (which would make a full copy cost the square of its size). Body
// batches lower it to the first title they find without a body; storing a
// title above it raises it again. A batch whose search ran while a title
// was stored (`version` moved on) leaves it alone, as its search may have
// missed that title.
struct BodyCeiling {
  int64_t uuid = INT64_MAX;  // nothing known yet: search everything
  std::uint64_t version = 0;
};

std::map<int64_t, BodyCeiling>& body_ceilings() {
  static std::map<int64_t, BodyCeiling> ceilings;
  return ceilings;
}

void raise_body_ceiling(int64_t account_id, int64_t uuid) {
  BodyCeiling& c = body_ceilings()[account_id];
  c.uuid = std::max(c.uuid, uuid);
  ++c.version;
}

// Gives the loop back for a few rounds, so that work already waiting (a
// command to send, an answer to read, and the steps each of them wakes) runs
// before the caller holds the loop again. One round is rarely enough: an
// answer read wakes its command's coroutine, which sends the next command
// only in a later round.
asio::awaitable<void> let_ready_work_run() {
  const auto loop = co_await asio::this_coro::executor;
  for (int round = 0; round < 4; ++round) co_await asio::post(loop, asio::use_awaitable);
}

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
    raise_body_ceiling(account->id, static_cast<int64_t>(uids[i]));
    ++count;
  }
  co_return count;
}

asio::awaitable<ResultFormatter> BackGetMailTitle::task() {
  const std::string mail_box = getArg("mail_box").str();
  return status3_on_failure([this, mail_box]() -> asio::awaitable<ResultFormatter> {
    std::pair<int64_t, std::string> folder_key(account->id, mail_box);
    auto turn = co_await header_locks().lock(std::move(folder_key));
    MailProxy& proxy = require_proxy();
    std::optional<std::uint32_t> known = co_await folder_validity(mail_box);
    json::array headers;
    std::optional<std::uint32_t> changed;
    try {
      headers = co_await next_window(proxy, mail_box, known);
    } catch (const FolderChanged& e) {
      mb::log::info(std::string(e.what()) + "; its stored titles are removed and it is synced from the top");
      changed = e.uidvalidity;
    }
    if (changed) {
      co_await mail_dao->forget_folder(account->id, mail_box, *changed);
      headers = co_await next_window(proxy, mail_box, changed);
    } else if (!known) {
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
  // Titles held by another request or rejected for good are passed over, so
  // ask for enough rows to still fill the batch, and the next batch after it
  // (whose messages are read ahead while this one parses and stores).
  const BodyCeiling ceiling = body_ceilings()[account->id];
  const std::uint64_t writes_before = mail_dao->content_writes();
  json::array values;
  values.emplace_back(account->id);
  values.emplace_back(ceiling.uuid);
  values.emplace_back(
      static_cast<int64_t>(2 * batch_size + mail_sync::rejected_count() + mail_sync::body_locks().held()));
  json::array candidates;
  std::optional<std::string> failure;
  try {
    candidates = co_await mail_dao->nocontent_title_list(
        "select t.id, t.msg_id, t.uuid, t.mail_box, t.subject, t.\"to\", t.cc, t.bcc, t.\"from\", t.date, "
        "t.gm_time, t.tag, t.mail_uid_id from mail_title t where t.mail_uid_id = ? and t.uuid <= ? "
        "and not exists (select 1 from mail_content c where c.title_id = t.id) order by t.uuid desc limit ?",
        std::move(values));
    BodyCeiling& now = body_ceilings()[account->id];
    if (now.version == ceiling.version)
      now.uuid = candidates.empty() ? 0 : candidates.at(0).at("uuid").to_number<int64_t>();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    log_failure(*failure);
    co_return ResultFormatter::failed(*failure);
  }

  // One pick per title this batch copies, in the selection's order, which is
  // the order of the reply.
  struct Pick {
    json::object* title;
    int64_t id;
    std::string mail_box;
    mb::async::keyed_lock<int64_t>::turn turn;
    bool done = false;               // stored meanwhile by someone else, or its folder changed
    std::optional<std::string> raw;  // its whole message, once here
    bool gone = false;               // the server has no such message
  };
  std::vector<Pick> picks;
  // The titles the next batch will take, as far as this selection tells.
  std::vector<std::pair<json::object*, int64_t>> following;
  std::size_t chosen = 0;
  // Folders' recorded UIDVALIDITY, read once per batch.
  std::map<std::string, std::optional<std::uint32_t>> validity;
  for (auto& candidate : candidates) {
    json::object& title = candidate.as_object();
    const int64_t id = title.at("id").to_number<int64_t>();
    std::string mail_box(title.at("mail_box").as_string());
    if (mail_sync::is_rejected(id) || mail_sync::body_locks().locked(id)) continue;
    const bool next_batch = chosen == batch_size;
    if (next_batch && following.size() == batch_size) break;
    try {
      if (!validity.contains(mail_box)) validity[mail_box] = co_await folder_validity(mail_box);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (next_batch) {
      if (!failure) following.emplace_back(&title, id);
      failure.reset();
      continue;
    }
    ++chosen;
    if (failure) {
      mb::log::debug("title " + std::to_string(id) + ": " + errmsg_text(*failure));
      failure.reset();
      continue;
    }
    mb::log::debug("uuid" + std::to_string(mail_sync::uid_of(title)) + "获取详情");
    auto turn = mail_sync::body_locks().try_lock(id);
    if (!turn) continue;
    picks.push_back(Pick{&title, id, std::move(mail_box), std::move(*turn), false, std::nullopt, false});
  }

  // Stored by another request since the selection? Those are done. Only
  // asked of the store when some body was stored meanwhile.
  std::set<int64_t> stored;
  if (!picks.empty() && mail_dao->content_writes() != writes_before) {
    std::string marks;
    json::array ids;
    for (const Pick& p : picks) {
      marks += marks.empty() ? "?" : ", ?";
      ids.emplace_back(p.id);
    }
    try {
      const json::array rows = co_await mail_dao->query_sql(
          "select distinct title_id from mail_content where title_id in (" + marks + ")", std::move(ids));
      for (const auto& row : rows) stored.insert(row.as_array().at(0).to_number<int64_t>());
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  for (Pick& p : picks) {
    // When it is not known which are stored, none is copied by this batch.
    if (failure) mb::log::debug("title " + std::to_string(p.id) + ": " + errmsg_text(*failure));
    p.done = failure || stored.contains(p.id);
  }
  failure.reset();

  // Where a title's message is now, as a read-ahead keys it; none for a
  // folder without a recorded UIDVALIDITY.
  auto place_of = [&validity](const json::object& title, int64_t id) -> std::optional<body_readahead::Place> {
    std::string mail_box(title.at("mail_box").as_string());
    const auto v = validity.find(mail_box);
    if (v == validity.end() || !v->second) return std::nullopt;
    return body_readahead::Place{id, std::move(mail_box), *v->second, mail_sync::uid_of(title)};
  };

  // Messages an earlier batch read ahead are taken instead of asked for, and
  // one still on the wire is waited for rather than asked for twice. What
  // this batch does not take is dropped. Offline nothing is taken, as
  // nothing would be fetched.
  std::shared_ptr<body_readahead::Store> ahead;
  if (mail_proxy) ahead = body_readahead::store_of(account);
  if (ahead) {
    for (Pick& p : picks) {
      if (p.done) continue;
      const auto place = place_of(*p.title, p.id);
      if (!place) continue;
      if (const auto load = ahead->loading(*place)) co_await load->ended.wait();
      p.raw = ahead->take(*place);
    }
    ahead->drop_kept();
  }

  // Each folder's other messages in one command. A folder whose command
  // fails in any other way than a changed UIDVALIDITY, and a folder of one
  // message, has its messages asked for one by one below, so each title
  // meets the outcome of its own message.
  std::map<std::string, std::map<std::uint64_t, std::string>> fetched;
  std::set<std::string> forgotten;
  std::map<std::string, std::vector<std::uint64_t>> uids_by_folder;
  for (const Pick& p : picks)
    if (!p.done && !p.raw) uids_by_folder[p.mail_box].push_back(mail_sync::uid_of(*p.title));
  for (auto& [mail_box, uids] : uids_by_folder) {
    if (uids.size() < 2) continue;
    std::optional<FolderChanged> changed;
    bool too_large = false;
    try {
      MailProxy& proxy = require_proxy();
      fetched[mail_box] = co_await proxy.queryMailDetails(mail_box, uids, validity[mail_box]);
    } catch (const FolderChanged& e) {
      changed = e;
    } catch (const MessageTooLarge& e) {
      mb::log::debug("the bodies of " + mail_box + " together: " + errmsg_text(e.what()) + "; asking one by one");
      too_large = true;
    } catch (const std::exception& e) {
      mb::log::debug("the bodies of " + mail_box + " together: " + errmsg_text(e.what()) + "; asking one by one");
    }
    if (changed) {
      mb::log::info(std::string(changed->what()) + "; its stored titles are removed");
      co_await mail_dao->forget_folder(account->id, mail_box, changed->uidvalidity);
      forgotten.insert(mail_box);
    }
    // Messages each within bounds can pass the answer budget of one command
    // together, which costs the connection: the one-by-one asks go over the
    // account's next one, or every batch would fail the same way again. (A
    // connection lost to the network fails this batch's titles as before.)
    if (too_large && mail_proxy && !mail_proxy->client->connected) co_await take_fresh_proxy();
  }
  for (Pick& p : picks) {
    if (p.done || p.raw) continue;
    const auto folder = fetched.find(p.mail_box);
    if (folder == fetched.end()) continue;
    if (auto body = folder->second.find(mail_sync::uid_of(*p.title)); body != folder->second.end())
      p.raw = std::move(body->second);
    else
      p.gone = true;
  }
  fetched.clear();
  for (Pick& p : picks) {
    if (p.done || p.raw || p.gone || forgotten.contains(p.mail_box)) continue;
    bool rejected = false;
    std::optional<FolderChanged> changed;
    try {
      p.raw = co_await mail_sync::fetch_message(require_proxy(), *p.title, validity[p.mail_box]);
      p.gone = !p.raw;
    } catch (const BodyRejected& e) {
      failure = e.what();
      rejected = true;
    } catch (const FolderChanged& e) {
      changed = e;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (changed) {
      mb::log::info(std::string(changed->what()) + "; its stored titles are removed");
      co_await mail_dao->forget_folder(account->id, p.mail_box, changed->uidvalidity);
      forgotten.insert(p.mail_box);
    }
    if (rejected) mail_sync::mark_rejected(p.id);
    if (failure) mb::log::debug("title " + std::to_string(p.id) + ": " + errmsg_text(*failure));
    failure.reset();
  }

  // The next batch's messages come while this one parses and stores. Not
  // over a connection already lost: the read-ahead never logs in.
  std::shared_ptr<body_readahead::Load> reading;
  if (ahead && mail_proxy && mail_proxy->client->connected) {
    std::vector<body_readahead::Place> next;
    for (const auto& [title, id] : following) {
      const auto place = place_of(*title, id);
      if (place && !forgotten.contains(place->mail_box) && !ahead->holds(*place)) next.push_back(*place);
    }
    reading = body_readahead::read_ahead(co_await asio::this_coro::executor, ahead, mail_proxy, std::move(next));
  }

  std::vector<json::object> contents;
  std::vector<Pick*> parsed;
  for (Pick& p : picks) {
    if (p.done || forgotten.contains(p.mail_box)) continue;
    // Parsing holds the loop: between two messages the read-ahead's next
    // command goes out and its answer comes in.
    if (reading) co_await let_ready_work_run();
    try {
      if (p.gone) {
        co_await mail_dao->del_title(p.id);
        continue;
      }
      if (!p.raw) continue;
      contents.push_back(mail_sync::content_record_of(*p.raw, p.id));
      parsed.push_back(&p);
    } catch (const BodyRejected& e) {
      failure = e.what();
      mail_sync::mark_rejected(p.id);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    p.raw.reset();
    if (failure) mb::log::debug("title " + std::to_string(p.id) + ": " + errmsg_text(*failure));
    failure.reset();
  }

  // The batch's contents in one transaction; entries for those stored.
  json::array entries;
  std::vector<json::object> records;
  records.reserve(contents.size());
  for (const json::object& c : contents) records.push_back(c);
  std::vector<std::optional<std::string>> refused;
  try {
    refused = co_await mail_dao->add_contents(std::move(records));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) refused.assign(contents.size(), failure);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (refused[i]) {
      mb::log::debug("title " + std::to_string(parsed[i]->id) + ": " + errmsg_text(*refused[i]));
      continue;
    }
    json::object& entry = contents[i];
    for (const char* key : {"mail_box", "uuid", "from", "to", "date", "gm_time"}) entry[key] = parsed[i]->title->at(key);
    entries.emplace_back(std::move(entry));
  }

  // The reply waits for the read-ahead it started, so nothing of this request
  // is on the wire once it has answered: a read-ahead cut off by the network
  // fails while its request runs, not between requests. It costs nothing
  // while the server answers faster than we parse and store.
  if (reading) co_await reading->ended.wait();
  co_return ResultFormatter(3, "单次同步完成", std::move(entries));
}
