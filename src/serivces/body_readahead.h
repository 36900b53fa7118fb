#pragma once
// Whole messages fetched for the body batch that comes next, while the batch
// before it parses and stores its own and until the client asks for the next
// one: the server works while we and the client do. One cache per account;
// everything here lives on the event-loop thread.
//
// A kept message is handed only to a title that still has the title id,
// folder, UIDVALIDITY and UID it was fetched for (a Place). Under one
// UIDVALIDITY a UID's message never changes, so the bytes are then the
// title's message however long ago they came. A title moved or removed, or
// forgotten with its folder after a UIDVALIDITY change, finds nothing and is
// fetched as before. Folders without a recorded UIDVALIDITY are never read
// ahead: nothing would tell their UIDs' messages apart over time.
//
// Bounded: at most max_messages and max_bytes are kept, the oldest going
// first; a body batch drops whatever it did not take.
//
// Lifetime: a read-ahead holds its cache and the account's proxy weakly
// between its commands (strongly only while one of its operations runs, as
// every caller of the proxy must), so it never keeps either alive; once the
// cache or the proxy is gone, or the connection lost, it stops asking.
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/one_shot.h"

class Account;
class MailProxy;

namespace body_readahead {

// Where a title's message was when it was fetched.
struct Place {
  int64_t title_id = 0;
  std::string mail_box;
  std::uint32_t uidvalidity = 0;
  std::uint64_t uid = 0;
  bool operator==(const Place&) const = default;
};

// One read-ahead under way: the places it asks for, and an event fired once
// it has ended, whether its messages came or not.
struct Load {
  Load(const boost::asio::any_io_executor& ex, std::vector<Place> places)
      : places(std::move(places)), ended(ex) {}
  std::vector<Place> places;
  mb::async::one_shot ended;
};

class Cache {
 public:
  static constexpr std::size_t max_messages = 16;  // four batches' worth
  static constexpr std::size_t max_bytes = 32u << 20;

  // The message kept for `place`, taken out of the cache; nothing when none is.
  std::optional<std::string> take(const Place& place);
  // The read-ahead under way that asks for `place`, or null.
  std::shared_ptr<Load> loading(const Place& place) const;
  // Kept, or asked for by a read-ahead under way.
  bool holds(const Place& place) const;
  // Drops every kept message (read-aheads under way go on).
  void drop_kept();

  std::size_t kept_messages() const { return kept_.size(); }
  std::size_t kept_bytes() const { return bytes_; }

  // Called by read_ahead only.
  void keep(Place place, std::string raw);
  void add_load(const std::shared_ptr<Load>& load) { loads_.push_back(load); }
  void end_load(const std::shared_ptr<Load>& load);

 private:
  std::deque<std::pair<Place, std::string>> kept_;  // oldest first
  std::size_t bytes_ = 0;
  // Held weakly: a load belongs to its fetch and its waiters, so the cache
  // (which its account may keep after the loop is gone) never holds a timer
  // of the loop.
  std::vector<std::weak_ptr<Load>> loads_;
};

// The cache of `account`, made on first use; it lives and goes with the
// account object, so one that replaced another under the same id (the
// account added again) starts with an empty cache.
std::shared_ptr<Cache> cache_of(Account& account);

// Starts fetching `places` over `proxy` on `ex`, one UID FETCH of whole
// messages per folder (in the order the folders first appear), and keeps
// each message that comes in `cache`. Returns at once with the load, already
// known to the cache. A failure (lost connection, NO, a message too large,
// a changed UIDVALIDITY) drops that folder's part silently (debug log); the
// batch that wanted those titles fetches them itself. Nothing is started
// (null) for no places.
std::shared_ptr<Load> read_ahead(const boost::asio::any_io_executor& ex, const std::shared_ptr<Cache>& cache,
                                 const std::shared_ptr<MailProxy>& proxy, std::vector<Place> places);

}  // namespace body_readahead
