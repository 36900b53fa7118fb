#include "serivces/body_batch.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "db/body_queries.h"
#include "db/dao.h"
#include "handle/result_formatter.h"
#include "log/log.h"
#include "serivces/account_manager.h"
#include "serivces/body_readahead.h"
#include "serivces/mail_failure.h"
#include "serivces/mail_sync.h"
#include "serivces/mailproxy.h"
#include "serivces/parse_body.h"
#include "serivces/sync_state.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// One message's decoding, as the store's writer hands it back.
struct Decoded {
  std::optional<json::object> content;  // the content record
  std::optional<std::string> failure;
  bool rejected = false;  // neither parser reads it: it would fail the same way every time
};

std::vector<Decoded> decode_all(std::vector<std::pair<int64_t, std::string>>& messages) {
  std::vector<Decoded> out(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    try {
      out[i].content = mail_sync::content_record_of(messages[i].second, messages[i].first);
    } catch (const std::exception&) {
      const MailFailure failure = MailFailure::of_current();
      out[i].failure = failure.text();
      out[i].rejected = failure.cause() == MailCause::rejected;
    }
    std::string().swap(messages[i].second);
  }
  return out;
}

// The batch's messages decoded on the store's writer and their content
// records stored there right after, in one hand-off: `decoded` is filled on
// the writer before anything is written, and read once the operation is over.
// Built outside the awaiting coroutine, so that the lambda is no temporary of
// a co_await expression (async/co_await_temporaries.h).
asio::awaitable<std::vector<std::optional<std::string>>> decoded_and_stored(
    MailDao& dao, std::vector<std::pair<int64_t, std::string>> messages,
    std::shared_ptr<std::vector<Decoded>> decoded) {
  return dao.add_contents_made([messages = std::move(messages), decoded]() mutable {
    *decoded = decode_all(messages);
    std::vector<json::object> records;
    for (const Decoded& d : *decoded)
      if (d.content) records.push_back(*d.content);
    return records;
  });
}

// The bodies of `uids` in one command; fails as asking offline does when
// there is no proxy.
asio::awaitable<std::map<std::uint64_t, std::string>> folder_bodies(std::shared_ptr<MailProxy> proxy,
                                                                  std::string mail_box,
                                                                  std::vector<std::uint64_t> uids,
                                                                  std::optional<std::uint32_t> uidvalidity) {
  if (!proxy) throw std::runtime_error("offline: no connection to the mail server");
  co_return co_await proxy->queryMailDetails(std::move(mail_box), std::move(uids), uidvalidity);
}

// mail_sync::fetch_message, failing as asking offline does when there is no
// proxy.
asio::awaitable<std::optional<std::string>> message_of(std::shared_ptr<MailProxy> proxy, const json::object& title,
                                                       std::optional<std::uint32_t> uidvalidity) {
  if (!proxy) throw std::runtime_error("offline: no connection to the mail server");
  co_return co_await mail_sync::fetch_message(*proxy, title, uidvalidity);
}

// The titles among `ids` that have a content record now.
asio::awaitable<std::set<int64_t>> stored_among(MailDao& dao, json::array ids) {
  const std::size_t count = ids.size();
  const json::array rows = co_await dao.query_sql(body_queries::titles_with_content(count), std::move(ids));
  std::set<int64_t> stored;
  for (const auto& row : rows) stored.insert(row.as_array().at(0).to_number<int64_t>());
  co_return stored;
}

void log_title_failure(int64_t id, std::string_view failure) {
  mb::log::debug("title " + std::to_string(id) + ": " + errmsg_text(failure));
}

}  // namespace

BodyBatch::BodyBatch(MailDao& dao, SyncState& sync, std::shared_ptr<Account> account,
                     std::shared_ptr<MailProxy>& proxy)
    : dao_(dao), sync_(sync), account_(std::move(account)), proxy_(proxy) {}

BodyBatch::~BodyBatch() = default;

asio::awaitable<std::optional<std::string>> BodyBatch::select_titles() {
  // Titles held by another request or rejected for good are passed over, so
  // ask for enough rows to still fill the batch, and the next batch after it
  // (whose messages are read ahead while this one parses and stores).
  const SyncState::BodyCeiling ceiling = sync_.body_ceiling(account_->id);
  writes_before_ = dao_.content_writes();
  json::array values;
  values.emplace_back(account_->id);
  values.emplace_back(ceiling.uuid);
  values.emplace_back(ceiling.floor);
  const auto wanted = static_cast<int64_t>(2 * size + sync_.rejected_count() + sync_.body_locks.held());
  values.emplace_back(wanted);
  // On a reader, never on the loop: even a selection bounded by the ceiling
  // and the floor walks every title between them whose body is stored (after
  // new mail, all of them once: most of a second at a million).
  std::optional<std::string> failure;
  try {
    candidates_ =
        co_await dao_.nocontent_title_list(std::string(body_queries::kTitlesWithoutContent), std::move(values));
    SyncState::BodyCeiling& now = sync_.body_ceiling(account_->id);
    if (now.version == ceiling.version) {
      now.uuid = candidates_.empty() ? 0 : candidates_.at(0).at("uuid").to_number<int64_t>();
      // Fewer than asked for: every title without its body is among them.
      if (static_cast<int64_t>(candidates_.size()) < wanted)
        now.floor = candidates_.empty() ? INT64_MAX : candidates_.back().at("uuid").to_number<int64_t>();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return failure;

  std::size_t chosen = 0;
  for (auto& candidate : candidates_) {
    json::object& title = candidate.as_object();
    const int64_t id = title.at("id").to_number<int64_t>();
    std::string mail_box(title.at("mail_box").as_string());
    if (sync_.is_rejected(id) || sync_.body_locks.locked(id)) continue;
    const bool next_batch = chosen == size;
    if (next_batch && following_.size() == size) break;
    if (!validity_.contains(mail_box)) {
      auto recorded = co_await attempt(dao_.query_uidvalidity(account_->id, mail_box));
      if (recorded.failure)
        failure = recorded.failure->text();
      else
        validity_[mail_box] = *recorded.value;
    }
    if (next_batch) {
      if (!failure) following_.emplace_back(&title, id);
      failure.reset();
      continue;
    }
    ++chosen;
    if (failure) {
      log_title_failure(id, *failure);
      failure.reset();
      continue;
    }
    mb::log::debug("uuid" + std::to_string(mail_sync::uid_of(title)) + "获取详情");
    auto turn = sync_.body_locks.try_lock(id);
    if (!turn) continue;
    picks_.push_back(Pick{&title, id, std::move(mail_box), std::move(*turn), false, std::nullopt, false, std::nullopt});
  }
  co_return std::nullopt;
}

asio::awaitable<void> BodyBatch::pass_over_stored() {
  // Only asked of the store when some body was stored since the selection.
  std::set<int64_t> stored;
  std::optional<MailFailure> failure;
  if (!picks_.empty() && dao_.content_writes() != writes_before_) {
    json::array ids;
    for (const Pick& p : picks_) ids.emplace_back(p.id);
    auto asked = co_await attempt(stored_among(dao_, std::move(ids)));
    if (asked.failure)
      failure = std::move(asked.failure);
    else
      stored = std::move(*asked.value);
  }
  for (Pick& p : picks_) {
    // When it is not known which are stored, none is copied by this batch.
    if (failure) log_title_failure(p.id, failure->text());
    p.done = failure || stored.contains(p.id);
  }
}

std::optional<body_readahead::Place> BodyBatch::place_of(const json::object& title, int64_t id) const {
  std::string mail_box(title.at("mail_box").as_string());
  const auto v = validity_.find(mail_box);
  if (v == validity_.end() || !v->second) return std::nullopt;
  return body_readahead::Place{id, std::move(mail_box), *v->second, mail_sync::uid_of(title)};
}

asio::awaitable<void> BodyBatch::take_read_ahead() {
  // One still on the wire is waited for rather than asked for twice. What
  // this batch does not take is dropped. Offline nothing is taken, as
  // nothing would be fetched.
  if (proxy_) ahead_ = body_readahead::cache_of(*account_);
  if (!ahead_) co_return;
  for (Pick& p : picks_) {
    if (p.done) continue;
    const auto place = place_of(*p.title, p.id);
    if (!place) continue;
    if (const auto load = ahead_->loading(*place)) co_await load->ended.wait();
    p.raw = ahead_->take(*place);
  }
  ahead_->drop_kept();
  // A read-ahead goes on after the batch that started it has answered, so
  // the connection may have been lost while nobody held it: what it did not
  // bring comes over the account's next connection.
  co_await account_->renew_lost_proxy(proxy_);
}

asio::awaitable<void> BodyBatch::forget(std::string mail_box, std::uint32_t uidvalidity) {
  co_await dao_.forget_folder(account_->id, mail_box, uidvalidity);
  forgotten_.insert(std::move(mail_box));
}

asio::awaitable<void> BodyBatch::fetch_by_folder() {
  // A folder whose command fails in any other way than a changed
  // UIDVALIDITY, and a folder of one message, has its messages asked for one
  // by one, so each title meets the outcome of its own message.
  std::map<std::string, std::map<std::uint64_t, std::string>> fetched;
  std::map<std::string, std::vector<std::uint64_t>> uids_by_folder;
  for (const Pick& p : picks_)
    if (!p.done && !p.raw) uids_by_folder[p.mail_box].push_back(mail_sync::uid_of(*p.title));
  for (auto& [mail_box, uids] : uids_by_folder) {
    if (uids.size() < 2) continue;
    auto together = co_await attempt(folder_bodies(proxy_, mail_box, uids, validity_[mail_box]));
    if (!together.failure) {
      fetched[mail_box] = std::move(*together.value);
      continue;
    }
    const MailFailure& failure = *together.failure;
    if (failure.cause() == MailCause::folder_changed) {
      mb::log::info(failure.text() + "; its stored titles are removed");
      co_await forget(mail_box, failure.uidvalidity());
      continue;
    }
    mb::log::debug("the bodies of " + mail_box + " together: " + errmsg_text(failure.text()) + "; asking one by one");
    // Messages each within bounds can pass the answer budget of one command
    // together, which costs the connection: the one-by-one asks go over the
    // account's next one, or every batch would fail the same way again. (A
    // connection lost to the network fails this batch's titles as before.)
    if (failure.retriable()) co_await account_->renew_lost_proxy(proxy_);
  }
  for (Pick& p : picks_) {
    if (p.done || p.raw) continue;
    const auto folder = fetched.find(p.mail_box);
    if (folder == fetched.end()) continue;
    if (auto body = folder->second.find(mail_sync::uid_of(*p.title)); body != folder->second.end())
      p.raw = std::move(body->second);
    else
      p.gone = true;
  }
}

asio::awaitable<void> BodyBatch::fetch_one_by_one() {
  for (Pick& p : picks_) {
    if (p.done || p.raw || p.gone || forgotten_.contains(p.mail_box)) continue;
    auto fetched = co_await attempt(message_of(proxy_, *p.title, validity_[p.mail_box]));
    if (!fetched.failure) {
      p.raw = std::move(*fetched.value);
      p.gone = !p.raw;
      continue;
    }
    const MailFailure& failure = *fetched.failure;
    if (failure.cause() == MailCause::folder_changed) {
      mb::log::info(failure.text() + "; its stored titles are removed");
      co_await forget(p.mail_box, failure.uidvalidity());
      continue;
    }
    if (failure.cause() == MailCause::rejected) sync_.mark_rejected(p.id);
    log_title_failure(p.id, failure.text());
  }
}

asio::awaitable<void> BodyBatch::read_next_batch_ahead() {
  // Not over a connection already lost: the read-ahead never logs in.
  if (!ahead_ || !proxy_ || !proxy_->client->connected) co_return;
  std::vector<body_readahead::Place> next;
  for (const auto& [title, id] : following_) {
    const auto place = place_of(*title, id);
    if (place && !forgotten_.contains(place->mail_box) && !ahead_->holds(*place)) next.push_back(*place);
  }
  reading_ = body_readahead::read_ahead(co_await asio::this_coro::executor, ahead_, proxy_, std::move(next));
}

asio::awaitable<void> BodyBatch::parse() {
  for (Pick& p : picks_) {
    if (p.done || forgotten_.contains(p.mail_box)) continue;
    if (p.gone) {
      if (const auto failed = co_await attempt(dao_.del_title(p.id))) log_title_failure(p.id, failed->text());
      continue;
    }
    if (!p.raw) continue;
    decoding_.push_back(&p);
  }
}

asio::awaitable<void> BodyBatch::store() {
  std::vector<std::pair<int64_t, std::string>> messages;
  for (Pick* p : decoding_) {
    messages.emplace_back(p->id, std::move(*p->raw));
    p->raw.reset();
  }
  if (messages.empty()) co_return;
  auto decoded = std::make_shared<std::vector<Decoded>>();
  std::optional<MailFailure> failure;
  std::vector<std::optional<std::string>> refused;
  auto added = co_await attempt(decoded_and_stored(dao_, std::move(messages), decoded));
  if (added.failure)
    failure = std::move(added.failure);
  else
    refused = std::move(*added.value);
  // The decoding's outcome first, then the store's, each in the batch's order.
  std::vector<Pick*> parsed;
  for (std::size_t i = 0; i < decoded->size(); ++i) {
    Pick& p = *decoding_[i];
    Decoded& d = (*decoded)[i];
    p.content = std::move(d.content);
    if (d.rejected) sync_.mark_rejected(p.id);
    if (d.failure) log_title_failure(p.id, *d.failure);
    if (p.content) parsed.push_back(&p);
  }
  if (failure) refused.assign(parsed.size(), failure->text());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (refused[i]) {
      log_title_failure(parsed[i]->id, *refused[i]);
      continue;
    }
    json::object& entry = *parsed[i]->content;
    for (const char* key : {"mail_box", "uuid", "from", "to", "date", "gm_time"}) entry[key] = parsed[i]->title->at(key);
    entries_.emplace_back(std::move(entry));
  }
}

asio::awaitable<json::array> BodyBatch::reply() {
  co_return std::move(entries_);
}
