#pragma once
// What the synchronisation requests share with each other for as long as the
// service runs: turns per title and per folder, the titles rejected for good,
// and the body batches' ceilings. The service makes one at start and hands it
// to every handler (handler_tree.h); a test makes its own. Event-loop thread
// only.
//
// Lifetime: turns and their waiters live in the coroutine frames of requests,
// which the event loop destroys with itself, so this object must outlive the
// loop.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "async/keyed_lock.h"

class SyncState {
 public:
  // Per account, a UID above which every title already has its body, so the
  // body batch's search starts there instead of passing over every title
  // copied so far (which would make a full copy cost the square of its
  // size). Body batches lower it to the first title they find without a
  // body; storing a title above it raises it again. Likewise a UID below
  // which every title has its body: a search that found fewer titles than it
  // asked for has found all there are, so the next one ends at the last of
  // them instead of passing over every title below (after new mail at a
  // million titles, most of a second); storing a title below it lowers it
  // again. A batch whose search ran while a title was stored (`version`
  // moved on) leaves both alone, as its search may have missed that title.
  struct BodyCeiling {
    int64_t uuid = INT64_MAX;   // nothing known yet: search everything
    int64_t floor = INT64_MIN;  // as low as the search goes
    std::uint64_t version = 0;
  };

  SyncState();
  ~SyncState();
  SyncState(const SyncState&) = delete;
  SyncState& operator=(const SyncState&) = delete;

  // Online: true from start-up until a /login says otherwise. Offline, the
  // routes serve what is stored and reach no mail server.
  bool online = true;

  // Turns per title id for fetching and storing its body, so it is stored once.
  mb::async::keyed_lock<int64_t> body_locks;
  // Turns per account id and folder for fetching and storing a header window.
  mb::async::keyed_lock<std::pair<int64_t, std::string>> header_locks;

  // Title ids whose message both body parsers reject, or that is larger than
  // the IMAP client takes: it would fail the same way every time and hold a
  // place in every batch.
  bool is_rejected(int64_t title_id) const { return rejected_.contains(title_id); }
  void mark_rejected(int64_t title_id) { rejected_.insert(title_id); }
  std::size_t rejected_count() const { return rejected_.size(); }

  // The account's body ceiling, made on first use.
  BodyCeiling& body_ceiling(int64_t account_id) { return ceilings_[account_id]; }
  // A title of `account_id` with this UID was stored: the body batches'
  // search must reach up (or down) to it again.
  void raise_body_ceiling(int64_t account_id, int64_t uuid);

 private:
  std::set<int64_t> rejected_;
  std::map<int64_t, BodyCeiling> ceilings_;
};
