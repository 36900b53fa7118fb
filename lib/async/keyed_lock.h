#pragma once
// Exclusive turns per key for coroutines that all run on one event loop.
// No threads, no mutexes: the map is only ever touched on the loop thread.
//
//   auto turn = co_await locks.lock(key);      // waits for earlier holders
//   if (auto t = locks.try_lock(key)) { ... }  // or passes when it is taken
//
// A turn is handed to waiters in the order they asked; holding it across
// co_await is the point. The lock object must outlive every turn and waiter
// (the service keeps its locks for the life of the process).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace mb::async {

template <class Key>
class keyed_lock {
  struct waiter {
    explicit waiter(const boost::asio::any_io_executor& ex)
        : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;  // never expires; cancel() wakes the waiter
    bool handed = false;
  };

 public:
  class turn {
   public:
    turn(keyed_lock* owner, Key key) : owner_(owner), key_(std::move(key)) {}
    turn(turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    turn& operator=(turn&&) = delete;
    ~turn() {
      if (owner_ != nullptr) owner_->release(key_);
    }

   private:
    keyed_lock* owner_;
    Key key_;
  };

  // Resumes once every earlier holder of `key` has let go.
  boost::asio::awaitable<turn> lock(Key key) {
    auto [at, fresh] = held_.try_emplace(key);
    if (fresh) co_return turn(this, std::move(key));
    auto w = std::make_shared<waiter>(co_await boost::asio::this_coro::executor);
    at->second.push_back(w);
    while (!w->handed) {
      boost::system::error_code ignored;
      co_await w->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    co_return turn(this, std::move(key));  // the entry was handed over, never erased
  }

  // The turn at once, or nothing when someone holds `key`.
  std::optional<turn> try_lock(Key key) {
    if (!held_.try_emplace(key).second) return std::nullopt;
    return turn(this, std::move(key));
  }

  bool locked(const Key& key) const { return held_.contains(key); }
  // How many keys are held now.
  std::size_t held() const { return held_.size(); }

 private:
  void release(const Key& key) {
    auto at = held_.find(key);
    if (at == held_.end()) return;
    auto& queue = at->second;
    if (queue.empty()) {
      held_.erase(at);
      return;
    }
    auto next = std::move(queue.front());
    queue.pop_front();
    next->handed = true;
    next->timer.cancel();
  }

  // Present while held; the queue holds those waiting for it.
  std::map<Key, std::deque<std::shared_ptr<waiter>>> held_;
};

}  // namespace mb::async
