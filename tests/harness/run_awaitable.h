#pragma once
// Runs one awaitable to completion on an event loop and hands back its value
// or rethrows its failure: the way tests drive the product's coroutines. The
// loop stops when the awaitable is done, even though connections it opened
// keep reading; they are destroyed with the loop.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace mb::test {

template <class T>
T run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::exception_ptr failure;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, auto... v) {
    io.stop();
    failure = e;
    if constexpr (!std::is_void_v<T>) {
      if (!e) value.emplace(std::move(v)...);
    }
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

template <class T>
T run_awaitable(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  return run_awaitable(io, std::move(work));
}

}  // namespace mb::test

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>

namespace mb::test {

// Lets the loop run until `condition` holds or `limit` passes; says which.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> condition,
                                               std::chrono::milliseconds limit =
                                                   std::chrono::milliseconds(5000)) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto until = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer t(ex);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    t.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  co_return true;
}

}  // namespace mb::test
