#pragma once
// Exclusive turns per key for coroutines that all run on one event loop: a
// turn_queue for each key while anyone holds or waits for it.
//
//   auto turn = co_await locks.lock(key);      // waits for earlier holders
//   if (auto t = locks.try_lock(key)) { ... }  // or passes when it is taken
//
// Turns of one key are handed out in the order they were asked for. The lock
// object must outlive every turn and waiter: the coroutines that hold them,
// and so the event loop that may destroy those (the service's locks are
// made before its loop and go after it).
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <utility>

#include "async/turn_queue.h"

namespace mb::async {

template <class Key>
class keyed_lock {
 public:
  class turn {
   public:
    turn(turn&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)), inner_(std::move(other.inner_)) {}
    turn& operator=(turn&&) = delete;
    ~turn() {
      if (owner_ == nullptr) return;
      inner_.release();
      owner_->forget_if_idle(key_);
    }

   private:
    friend class keyed_lock;
    turn(keyed_lock* owner, Key key, turn_queue::turn inner)
        : owner_(owner), key_(std::move(key)), inner_(std::move(inner)) {}
    keyed_lock* owner_;
    Key key_;
    turn_queue::turn inner_;
  };

  // Resumes once every earlier holder of `key` has let go.
  boost::asio::awaitable<turn> lock(Key key) {
    // std::map nodes stay put, so the queue outlives this wait: its entry is
    // only erased when nobody holds or awaits it.
    turn_queue& queue = queues_.try_emplace(key).first->second;
    auto inner = co_await queue.acquire();
    co_return turn(this, std::move(key), std::move(inner));
  }

  // The turn at once, or nothing when someone holds `key`.
  std::optional<turn> try_lock(Key key) {
    turn_queue& queue = queues_.try_emplace(key).first->second;
    auto inner = queue.try_acquire();
    if (!inner) return std::nullopt;
    return turn(this, std::move(key), std::move(*inner));
  }

  bool locked(const Key& key) const {
    auto at = queues_.find(key);
    return at != queues_.end() && at->second.busy();
  }
  // How many keys are held now.
  std::size_t held() const { return queues_.size(); }

 private:
  void forget_if_idle(const Key& key) {
    auto at = queues_.find(key);
    if (at != queues_.end() && !at->second.busy()) queues_.erase(at);
  }

  // A key has an entry exactly while it is held (a waiter implies a holder).
  std::map<Key, turn_queue> queues_;
};

}  // namespace mb::async
