#pragma once
// One body batch of an account: up to `size` titles without a content
// record, highest UID first, their whole messages fetched, decoded and
// stored, one reply entry per stored body. The phases run in the order they
// are declared; a route calls each once, on the event-loop thread, and
// keeps the object alive until the last has ended.
//
// Beyond the plain batch:
//   - the search for titles starts at the account's body ceiling (a UID
//     above which every title already has its body), so a full copy does not
//     pass over every title copied so far at each batch;
//   - a title is fetched and stored under its turn of SyncState::body_locks,
//     and passed over when another request stored its body meanwhile;
//   - titles rejected for good (SyncState::is_rejected) are passed over;
//   - a folder's messages come in one UID FETCH, each alone when that fails
//     (each title then meets the outcome of its own message);
//   - the messages of the titles the next batch will take are read ahead
//     (body_readahead) while this one parses and stores, and on until the
//     next batch takes them.
// A failure of one title is logged at debug level and costs only its entry;
// a folder found changed on the server has its stored titles removed.
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async/keyed_lock.h"

class Account;
class MailDao;
class MailProxy;
class SyncState;

namespace body_readahead {
class Cache;
struct Load;
struct Place;
}  // namespace body_readahead

class BodyBatch {
 public:
  static constexpr std::size_t size = 4;

  // `proxy`: the route's slot for the account's mail proxy, empty while
  // offline; replaced by the account's next proxy when a fetch gave up the
  // connection, so that the route gives back the one in use.
  // `sync`: the turns, rejected titles and body ceilings
  // shared with the other requests.
  BodyBatch(MailDao& dao, SyncState& sync, std::shared_ptr<Account> account, std::shared_ptr<MailProxy>& proxy);
  ~BodyBatch();
  BodyBatch(const BodyBatch&) = delete;
  BodyBatch& operator=(const BodyBatch&) = delete;

  // The titles without a body, this batch's and the next one's, with their
  // folders' recorded UIDVALIDITY. The failure's text when the store could
  // not be searched (nothing else has happened then).
  boost::asio::awaitable<std::optional<std::string>> select_titles();
  // Titles whose body another request stored since the selection are done.
  boost::asio::awaitable<void> pass_over_stored();
  // Messages an earlier batch read ahead are taken instead of asked for
  // (one still on its way is waited for); the rest of them are dropped.
  boost::asio::awaitable<void> take_read_ahead();
  // Each folder's other messages in one command.
  boost::asio::awaitable<void> fetch_by_folder();
  // What the folder's command did not settle, one message at a time.
  boost::asio::awaitable<void> fetch_one_by_one();
  // Starts fetching the next batch's messages over the same connection.
  boost::asio::awaitable<void> read_next_batch_ahead();
  // Titles whose message is gone deleted; the others' messages set aside for
  // decoding.
  boost::asio::awaitable<void> parse();
  // The messages decoded into content records and these stored in one
  // transaction, both on the store's writer thread while the loop goes on
  // (one hand-off for the two); the entries of those stored.
  boost::asio::awaitable<void> store();
  // The reply's entries. The read-ahead this batch started goes on: the
  // server sends the next batch's messages while the client reads this reply
  // and asks again.
  boost::asio::awaitable<boost::json::array> reply();

 private:
  // One title this batch copies, in the selection's order (the reply's).
  struct Pick {
    boost::json::object* title;
    int64_t id;
    std::string mail_box;
    mb::async::keyed_lock<int64_t>::turn turn;
    bool done = false;                    // stored meanwhile by someone else, or its folder changed
    std::optional<std::string> raw;       // its whole message, once here
    bool gone = false;                    // the server has no such message
    std::optional<boost::json::object> content;  // its content record, once parsed
  };

  // Where a title's message is now, as a read-ahead keys it; none for a
  // folder without a recorded UIDVALIDITY.
  std::optional<body_readahead::Place> place_of(const boost::json::object& title, int64_t id) const;
  // The folder's stored titles go: the server holds other messages under
  // its UIDs now.
  boost::asio::awaitable<void> forget(std::string mail_box, std::uint32_t uidvalidity);

  MailDao& dao_;
  SyncState& sync_;
  std::shared_ptr<Account> account_;
  std::shared_ptr<MailProxy>& proxy_;

  std::uint64_t writes_before_ = 0;  // the store's content writes before the selection
  boost::json::array candidates_;    // the selected title records; picks point into them
  std::vector<Pick> picks_;
  // The titles the next batch will take, as far as this selection tells.
  std::vector<std::pair<boost::json::object*, int64_t>> following_;
  // Folders' recorded UIDVALIDITY, read once per batch.
  std::map<std::string, std::optional<std::uint32_t>> validity_;
  std::set<std::string> forgotten_;  // folders found changed on the server
  std::shared_ptr<body_readahead::Cache> ahead_;
  std::shared_ptr<body_readahead::Load> reading_;
  std::vector<Pick*> decoding_;  // the picks whose messages are decoded, in order
  boost::json::array entries_;
};
