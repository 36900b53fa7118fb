#pragma once
// A fixed set of worker threads for blocking work (store statements). Work is
// handed to it with mb::async::run_on. Unlike a bare asio::thread_pool, whose
// destructor drops what is still queued, this pool lets queued work finish
// before its threads are joined, so no awaiting coroutine is lost on the way.
#include <boost/asio/thread_pool.hpp>

#include <cstddef>

namespace mb::async {

class worker_pool {
 public:
  using executor_type = boost::asio::thread_pool::executor_type;

  explicit worker_pool(std::size_t threads);
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  executor_type get_executor() noexcept { return pool_.get_executor(); }
  std::size_t size() const noexcept { return threads_; }

 private:
  std::size_t threads_;
  boost::asio::thread_pool pool_;
};

}  // namespace mb::async
