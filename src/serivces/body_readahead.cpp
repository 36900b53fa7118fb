/*
 * Fetches whole messages folder by folder in a detached coroutine and parks them in a bounded
 * cache until a batch takes them. read_ahead registers a Load and spawns fetch_places, which
 * passes each body that arrives to Cache::keep; the completion handler then unregisters the load
 * and fires its event. A consumer therefore checks loading first, waits for that event if there is
 * a load, and only then calls take.
 */
#include "serivces/body_readahead.h"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <map>

#include "log/log.h"
#include "serivces/account_manager.h"
#include "serivces/mail_failure.h"
#include "serivces/mailproxy.h"

namespace asio = boost::asio;

namespace body_readahead {

std::optional<std::string> Cache::take(const Place& place) {
  auto at = std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) { return k.first == place; });
  if (at == kept_.end()) return std::nullopt;
  std::string raw = std::move(at->second);
  // Counted from `raw`, because the entry's own string has already been moved from.
  bytes_ -= raw.size();
  kept_.erase(at);
  return raw;
}

std::shared_ptr<Load> Cache::loading(const Place& place) const {
  // The strong pointer returned keeps the load and its event alive while the caller waits on it.
  for (const auto& weak : loads_)
    if (auto load = weak.lock())
      if (std::find(load->places.begin(), load->places.end(), place) != load->places.end()) return load;
  return nullptr;
}

bool Cache::holds(const Place& place) const {
  if (loading(place)) return true;
  return std::any_of(kept_.begin(), kept_.end(), [&](const auto& k) { return k.first == place; });
}

void Cache::drop_kept() {
  kept_.clear();
  bytes_ = 0;
}

void Cache::keep(Place place, std::string raw) {
  if (raw.size() > max_bytes) return;
  (void)take(place);
  // Any entry for the same place has been taken out by now, so its bytes are not counted twice.
  bytes_ += raw.size();
  kept_.emplace_back(std::move(place), std::move(raw));
  // With 20 MiB kept, adding 15 MiB makes 35 MiB, over the 32 MiB bound, so the oldest go until it
  // fits. The new message survives, since it fits alone.
  while (kept_.size() > max_messages || bytes_ > max_bytes) {
    bytes_ -= kept_.front().second.size();
    kept_.pop_front();
  }
}

void Cache::end_load(const std::shared_ptr<Load>& load) {
  // Expired entries are swept out along with the ended load.
  std::erase_if(loads_, [&](const std::weak_ptr<Load>& weak) {
    const auto held = weak.lock();
    return !held || held == load;
  });
}

namespace {

asio::awaitable<void> fetch_places(std::weak_ptr<Cache> weak_cache, std::weak_ptr<MailProxy> weak_proxy,
                                   std::shared_ptr<Load> load) {
  std::vector<std::string> folders;
  for (const Place& p : load->places)
    if (std::find(folders.begin(), folders.end(), p.mail_box) == folders.end()) folders.push_back(p.mail_box);
  for (const std::string& folder : folders) {
    std::vector<std::uint64_t> uids;
    std::uint32_t uidvalidity = 0;
    for (const Place& p : load->places) {
      if (p.mail_box != folder) continue;
      uids.push_back(p.uid);
      // One value serves the whole command: BodyBatch gives a folder's places the same
      // UIDVALIDITY.
      uidvalidity = p.uidvalidity;
    }
    // Declared outside the block so that the strong proxy reference is released before the result
    // is handled.
    MailOutcome<std::map<std::uint64_t, std::string>> fetched;
    {
      const std::shared_ptr<MailProxy> proxy = weak_proxy.lock();
      if (!proxy || !proxy->client->connected) co_return;
      // From a view synced moments ago, without a NOOP: a message removed
      // since comes back without its text, is not kept, and its batch asks
      // for it after a NOOP.
      fetched = co_await attempt(proxy->queryMailDetails(folder, uids, uidvalidity, MailProxy::recent_view));
    }
    if (fetched.failure) {
      mb::log::debug("reading ahead the bodies of " + folder + ": " + fetched.failure->text() +
                     "; the next batch asks itself");
      continue;
    }
    std::map<std::uint64_t, std::string>& bodies = *fetched.value;
    const std::shared_ptr<Cache> cache = weak_cache.lock();
    if (!cache) co_return;
    for (const Place& p : load->places)
      if (p.mail_box == folder)
        if (auto body = bodies.find(p.uid); body != bodies.end()) cache->keep(p, std::move(body->second));
  }
}

}  // namespace

std::shared_ptr<Cache> cache_of(Account& account) {
  if (!account.read_ahead) account.read_ahead = std::make_shared<Cache>();
  return account.read_ahead;
}

std::shared_ptr<Load> read_ahead(const asio::any_io_executor& ex, const std::shared_ptr<Cache>& cache,
                                 const std::shared_ptr<MailProxy>& proxy, std::vector<Place> places) {
  if (places.empty()) return nullptr;
  auto load = std::make_shared<Load>(ex, std::move(places));
  // Registered before the spawn, so that end_load cannot run ahead of it.
  cache->add_load(load);
  asio::co_spawn(ex, fetch_places(cache, proxy, load),
                 [weak_cache = std::weak_ptr<Cache>(cache), load](std::exception_ptr failure) {
                   if (failure) mb::log::debug("reading ahead: " + MailFailure::of(failure).text());
                   // Unregistered before the event fires, so a resumed waiter no longer finds this
                   // load under way.
                   if (auto s = weak_cache.lock()) s->end_load(load);
                   load->ended.fire();
                 });
  return load;
}

}  // namespace body_readahead
