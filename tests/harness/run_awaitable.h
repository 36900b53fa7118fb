#pragma once
// Runs one awaitable to completion on a fresh event loop and hands back its
// value or rethrows its failure: the way tests drive the product's coroutines.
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
