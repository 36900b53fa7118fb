#pragma once
// The bridge between the event loop and blocking work: run a plain function
// on another executor (a worker pool) and resume the awaiting coroutine on its
// own executor with the function's value, or with the exception it threw.
//
// Contract:
// - `fn` runs exactly once on `worker`, with no access to loop state but what
//   it captured by value. Its result is moved back; never hand back references.
// - The completion always runs on the awaiting side's executor (for a
//   coroutine: the loop that runs it), never on the worker thread.
// - While the work is queued or running, the awaiting side's executor counts
//   it as outstanding work, so `io_context::run()` does not return early.
// - The worker pool must outlive every call that is still queued on it: a
//   pool that is stopped drops queued work, and the awaiting coroutine with it.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <concepts>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace mb::async {

namespace detail {

template <class R>
struct completion {
  using signature = void(std::exception_ptr, R);
};
template <>
struct completion<void> {
  using signature = void(std::exception_ptr);
};

// Runs fn, then hands its outcome to `handler` on the executor of `work`.
template <class R, class Fn, class Handler, class Work>
void run_and_complete(Fn& fn, Handler handler, Work work) {
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    boost::asio::dispatch(work.get_executor(), [handler = std::move(handler), error]() mutable {
      std::move(handler)(error);
    });
  } else {
    std::optional<R> value;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    boost::asio::dispatch(work.get_executor(), [handler = std::move(handler), error,
                                                value = std::move(value)]() mutable {
      // On failure the value slot is a default R that nobody reads: the
      // awaitable rethrows `error` instead of returning it.
      std::move(handler)(error, value ? std::move(*value) : R{});
    });
  }
}

}  // namespace detail

template <class Fn>
using run_result_t = std::invoke_result_t<Fn&>;

// Asynchronous operation in Asio's completion-token form. The completion
// signature is void(std::exception_ptr, R), or void(std::exception_ptr) when
// fn returns nothing; R must be default-constructible.
template <class Executor, class Fn,
          class Token = boost::asio::use_awaitable_t<>>
  requires std::is_void_v<run_result_t<Fn>> || std::default_initializable<run_result_t<Fn>>
auto async_run(const Executor& worker, Fn fn, Token&& token = {}) {
  using R = run_result_t<Fn>;
  using Sig = typename detail::completion<R>::signature;
  auto initiation = [worker](auto handler, Fn fn) {
    // The guard tracks the awaiting side's executor until the completion has
    // been handed to it.
    auto work = boost::asio::make_work_guard(handler);
    boost::asio::post(worker, [fn = std::move(fn), handler = std::move(handler),
                               work = std::move(work)]() mutable {
      detail::run_and_complete<R>(fn, std::move(handler), std::move(work));
    });
  };
  return boost::asio::async_initiate<Token, Sig>(std::move(initiation), token, std::move(fn));
}

// The form coroutines use: `T v = co_await mb::async::run_on(pool_ex, fn);`
template <class Executor, class Fn>
boost::asio::awaitable<run_result_t<Fn>> run_on(const Executor& worker, Fn fn) {
  return async_run(worker, std::move(fn), boost::asio::use_awaitable);
}

}  // namespace mb::async
