// Taking turns on one event loop: the one-shot event, the FIFO turn queue
// and the per-key locks built on it, driven by real coroutines on a real
// io_context.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "async/keyed_lock.h"
#include "async/one_shot.h"
#include "async/turn_queue.h"

namespace {

using boost::asio::awaitable;

// Lets every other ready coroutine run once before this one goes on.
awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

TEST(OneShot, WakesEveryWaiterAndLaterWaitsPassAtOnce) {
  boost::asio::io_context io;
  mb::async::one_shot event(io.get_executor());
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i)
    boost::asio::co_spawn(io, [&, i]() -> awaitable<void> {
      co_await event.wait();
      seen.push_back("woke " + std::to_string(i));
    }, boost::asio::detached);
  io.poll();
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(event.fired());
  event.fire();
  event.fire();  // a second fire changes nothing
  io.poll();
  io.restart();  // the loop ran out of work and stopped
  boost::asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await event.wait();
    seen.push_back("late");
  }, boost::asio::detached);
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"woke 0", "woke 1", "woke 2", "late"}));
}

TEST(TurnQueue, TurnsFollowTheOrderOfAskingAndNobodySlipsIn) {
  boost::asio::io_context io;
  mb::async::turn_queue queue;
  std::vector<std::string> seen;
  // Each holder yields while it holds its turn, so the others would run
  // in between if the queue let them.
  for (int i = 0; i < 3; ++i)
    boost::asio::co_spawn(io, [&, i]() -> awaitable<void> {
      auto turn = co_await queue.acquire();
      seen.push_back("start " + std::to_string(i));
      co_await yield();
      co_await yield();
      seen.push_back("end " + std::to_string(i));
      turn.release();
      // The turn went straight to the next waiter: a newcomer finds it taken.
      if (i == 0) seen.push_back(queue.try_acquire() ? "newcomer got in" : "newcomer refused");
    }, boost::asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"start 0", "end 0", "newcomer refused", "start 1", "end 1",
                                            "start 2", "end 2"}));
  EXPECT_FALSE(queue.busy());
  EXPECT_EQ(queue.waiting(), 0u);
  {
    auto turn = queue.try_acquire();
    ASSERT_TRUE(turn);
    EXPECT_FALSE(queue.try_acquire());
  }
  EXPECT_FALSE(queue.busy()) << "a turn ends with its owner";
}

TEST(KeyedLock, KeysAreIndependentAndEachKeepsItsOrder) {
  boost::asio::io_context io;
  mb::async::keyed_lock<std::string> locks;
  std::vector<std::string> seen;
  struct Job {
    std::string key;
    int id;
  };
  const Job jobs[] = {{"a", 1}, {"a", 2}, {"b", 3}, {"a", 4}};
  for (const auto& job : jobs)
    boost::asio::co_spawn(io, [&, job]() -> awaitable<void> {
      auto turn = co_await locks.lock(job.key);
      seen.push_back(job.key + std::to_string(job.id) + "+");
      co_await yield();
      seen.push_back(job.key + std::to_string(job.id) + "-");
    }, boost::asio::detached);
  io.poll_one();  // a1 holds "a"
  io.poll_one();  // a2 waits
  io.poll_one();  // b3 holds "b"
  EXPECT_EQ(locks.held(), 2u);
  EXPECT_TRUE(locks.locked("a"));
  EXPECT_FALSE(locks.try_lock("b")) << "held by b3";
  io.run();
  // "b" runs beside "a"; the three turns of "a" never overlap, in order.
  EXPECT_EQ(seen, (std::vector<std::string>{"a1+", "b3+", "a1-", "b3-", "a2+", "a2-", "a4+", "a4-"}));
  EXPECT_EQ(locks.held(), 0u) << "a key nobody holds leaves no entry";
  EXPECT_FALSE(locks.locked("a"));
  auto turn = locks.try_lock("a");
  EXPECT_TRUE(turn);
  EXPECT_TRUE(locks.locked("a"));
}

}  // namespace
