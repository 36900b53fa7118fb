#pragma once
// What the synchronisation requests share with each other for as long as the
// service runs: turns per title and per folder, the titles rejected for good,
// the body batches' ceilings and the thread that decodes their bodies. The
// service makes one at start and hands it to every handler (handler_tree.h);
// a test makes its own. Event-loop thread only, except the decoding thread's
// own work.
//
// Lifetime: turns and their waiters live in the coroutine frames of requests,
// which the event loop destroys with itself, so this object must outlive the
// loop; the decoding thread must be joined (stop_decoding) before the loop
// goes, as its results are handed to the loop.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "async/keyed_lock.h"
#include "async/worker_pool.h"

class SyncState {
 public:
  // Per account, a UID above which every title already has its body, so the
  // body batch's search starts there instead of passing over every title
  // copied so far (which would make a full copy cost the square of its
  // size). Body batches lower it to the first title they find without a
  // body; storing a title above it raises it again. A batch whose search ran
  // while a title was stored (`version` moved on) leaves it alone, as its
  // search may have missed that title.
  struct BodyCeiling {
    int64_t uuid = INT64_MAX;  // nothing known yet: search everything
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
  // search must reach up to it again.
  void raise_body_ceiling(int64_t account_id, int64_t uuid);

  // Decoding a body holds its thread for a while: on a thread of its own, the
  // loop meanwhile sends the read-ahead's command, takes its answer in and
  // serves other requests. One thread, so a batch's messages are decoded one
  // after another in its order (their attachment files too), as on the loop.
  mb::async::worker_pool::executor_type decoding_executor() { return decoding_->get_executor(); }
  // Lets the decoding thread finish what it was given and joins it. Once the
  // loop has stopped and before it is destroyed; nothing is decoded after.
  void stop_decoding() { decoding_.reset(); }

 private:
  std::set<int64_t> rejected_;
  std::map<int64_t, BodyCeiling> ceilings_;
  std::optional<mb::async::worker_pool> decoding_;
};
