// The loop/worker bridge on a real io_context and a real thread pool.
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "async/run_on.h"
#include "async/worker_pool.h"

using boost::asio::awaitable;

namespace {

// Thread ids noted inside the coroutine and compared once the loop has ended.
struct Seen {
  std::thread::id worker;
  std::thread::id resumed;
};

// The test thread itself runs the loop, so its own id stands for the loop's thread: the function
// must have run elsewhere, and the coroutine must have resumed here.
TEST(RunOn, ValueComesBackOnTheLoopAfterRunningOnAWorker) {
  mb::async::worker_pool pool(2);
  boost::asio::io_context loop;
  Seen seen;
  auto result = boost::asio::co_spawn(
      loop,
      [&]() -> awaitable<std::string> {
        auto text = co_await mb::async::run_on(pool.get_executor(), [&] {
          seen.worker = std::this_thread::get_id();
          return std::string("from the worker");
        });
        seen.resumed = std::this_thread::get_id();
        co_return text;
      },
      boost::asio::use_future);
  loop.run();  // returns only once the coroutine is done: the work is tracked
  EXPECT_EQ(result.get(), "from the worker");
  EXPECT_NE(seen.worker, std::this_thread::get_id());
  EXPECT_EQ(seen.resumed, std::this_thread::get_id());
}

// Covers a function with a result and one without, and expects the exact exception type to reach
// the future in both.
TEST(RunOn, FailuresComeBackAsTheirOwnException) {
  mb::async::worker_pool pool(1);
  struct Case {
    const char* what;
    std::function<awaitable<void>(mb::async::worker_pool&)> op;
  };
  const Case cases[] = {
      {"function giving a value",
       [](mb::async::worker_pool& p) -> awaitable<void> {
         // The return type is spelled out because a lambda that only throws would otherwise be
         // deduced as void, making this the same case as the next.
         co_await mb::async::run_on(p.get_executor(), []() -> int { throw std::out_of_range("range"); });
       }},
      {"function giving nothing",
       [](mb::async::worker_pool& p) -> awaitable<void> {
         co_await mb::async::run_on(p.get_executor(), [] { throw std::out_of_range("range"); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new loop for each case, since an io_context that ran out of work stays stopped until
    // restarted.
    boost::asio::io_context loop;
    auto result = boost::asio::co_spawn(loop, c.op(pool), boost::asio::use_future);
    loop.run();
    EXPECT_THROW(result.get(), std::out_of_range);
  }
}

TEST(RunOn, PlainCallbackRunsOnItsBoundExecutor) {
  mb::async::worker_pool pool(1);
  boost::asio::io_context loop;
  std::thread::id called_on;
  int value = 0;
  std::exception_ptr error;
  // The result is a unique_ptr, so this compiles only if the value is moved all the way to the
  // callback.
  mb::async::async_run(pool.get_executor(), [] { return std::make_unique<int>(42); },
                       boost::asio::bind_executor(loop, [&](std::exception_ptr e, std::unique_ptr<int> v) {
                         called_on = std::this_thread::get_id();
                         error = e;
                         // A null pointer becomes -1, which tells an empty result from the initial
                         // 0 of a callback that never ran.
                         value = v ? *v : -1;
                       }));
  // The callback is queued on the loop only after the worker finishes; run() must count it as
  // pending work or it would return early with value still 0.
  loop.run();
  EXPECT_FALSE(error);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(called_on, std::this_thread::get_id());
}

// One worker and five tasks of 5 ms leave tasks waiting when the scope closes, so the count
// reaches 5 only if the pool's destructor lets the queue drain.
TEST(WorkerPool, QueuedWorkFinishesBeforeThePoolGoes) {
  std::atomic<int> done{0};
  const int queued = 5;
  {
    mb::async::worker_pool pool(1);
    for (int i = 0; i < queued; ++i) {
      boost::asio::post(pool.get_executor(), [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), queued);
}

}  // namespace
