#pragma once
// Exclusive turns handed out in the order they were asked for, to coroutines
// that all run on one event loop. No threads, no mutexes: the queue is only
// ever touched on the loop thread.
//
//   auto turn = co_await queue.acquire();          // waits for earlier holders
//   if (auto t = queue.try_acquire()) { ... }      // or passes when it is taken
//
// Holding a turn across co_await is the point. When a turn ends (its
// destructor, or release()), the longest waiter gets it at once: nobody who
// asked later can slip in between. The queue must outlive its turns and
// waiters.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "async/one_shot.h"

namespace mb::async {

class turn_queue {
 public:
  class turn {
   public:
    turn(turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    turn& operator=(turn&&) = delete;
    ~turn() { release(); }
    // Ends the turn early; the destructor then does nothing.
    void release() {
      if (auto* q = std::exchange(queue_, nullptr)) q->hand_on();
    }

   private:
    friend class turn_queue;
    explicit turn(turn_queue* q) : queue_(q) {}
    turn_queue* queue_;
  };

  turn_queue() = default;
  turn_queue(const turn_queue&) = delete;
  turn_queue& operator=(const turn_queue&) = delete;

  // Resumes once every earlier holder and waiter has had its turn.
  boost::asio::awaitable<turn> acquire() {
    if (!busy_) {
      busy_ = true;
      co_return turn(this);
    }
    auto handed = std::make_shared<one_shot>(co_await boost::asio::this_coro::executor);
    waiters_.push_back(handed);
    co_await handed->wait();
    co_return turn(this);  // busy_ was handed over, never cleared
  }

  // The turn at once, or nothing while someone holds it.
  std::optional<turn> try_acquire() {
    if (busy_) return std::nullopt;
    busy_ = true;
    return turn(this);
  }

  // Held, or handed to a waiter that has not resumed yet.
  bool busy() const { return busy_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  void hand_on() {
    while (!waiters_.empty()) {
      auto next = waiters_.front().lock();
      waiters_.pop_front();
      if (next) {
        next->fire();
        return;
      }
    }
    busy_ = false;
  }

  bool busy_ = false;
  // Held weakly: a waiter that is gone (its coroutine destroyed with the
  // loop) is passed over, and the queue, which may outlive the loop, keeps
  // none of its timers.
  std::deque<std::weak_ptr<one_shot>> waiters_;
};

}  // namespace mb::async
