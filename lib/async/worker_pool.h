#pragma once
// A fixed set of worker threads for blocking work (store statements). Work is
// handed to it with mb::async::run_on. Unlike a bare asio::thread_pool, whose
// destructor drops what is still queued, this pool lets queued work finish
// before its threads are joined, so no awaiting coroutine is lost on the way.
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>

namespace mb::async {

class worker_pool {
 public:
  using executor_type = boost::asio::thread_pool::executor_type;

  explicit worker_pool(std::size_t threads);
  // Joins, unless abandoned.
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  executor_type get_executor() noexcept { return pool_->get_executor(); }
  std::size_t size() const noexcept { return threads_; }

  // Lets the queued work finish and ends the threads; work handed over later
  // is never run. Call it from outside the pool; again, it does nothing.
  void join();
  // For threads stuck for good (work that will never return): they are
  // never joined but left to end with the process, and what they use is
  // never freed. join() and the destructor then do nothing.
  void abandon() noexcept { abandoned_ = true; }

 private:
  std::size_t threads_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  bool joined_ = false;
  bool abandoned_ = false;
};

}  // namespace mb::async
