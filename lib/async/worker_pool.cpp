#include "async/worker_pool.h"

namespace mb::async {

worker_pool::worker_pool(std::size_t threads)
    : threads_(threads == 0 ? 1 : threads), pool_(std::make_unique<boost::asio::thread_pool>(threads_)) {}

worker_pool::~worker_pool() {
  if (abandoned_) {
    (void)pool_.release();  // its threads may still be using it
    return;
  }
  join();
}

void worker_pool::join() {
  if (joined_ || abandoned_) return;
  joined_ = true;
  // join() without stop() waits until the queue is empty; only then may the
  // threads go.
  pool_->join();
}

}  // namespace mb::async
