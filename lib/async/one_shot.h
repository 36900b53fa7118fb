#pragma once
// A one-shot event on the event loop: any number of coroutines wait() until
// someone fire()s it; waiting after it fired returns at once. Single-threaded:
// fire and wait run on the same executor.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mb::async {

class one_shot {
 public:
  explicit one_shot(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

  void fire() {
    fired_ = true;
    timer_.cancel();
  }
  bool fired() const { return fired_; }

  boost::asio::awaitable<void> wait() {
    // The timer never expires on its own; fire() cancels it, which is how
    // the waiters are woken.
    while (!fired_) {
      boost::system::error_code ignored;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
  }

 private:
  boost::asio::steady_timer timer_;
  bool fired_ = false;
};

}  // namespace mb::async
