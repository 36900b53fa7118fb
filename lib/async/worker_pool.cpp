#include "async/worker_pool.h"

namespace mb::async {

worker_pool::worker_pool(std::size_t threads)
    : threads_(threads == 0 ? 1 : threads), pool_(threads_) {}

worker_pool::~worker_pool() {
  // join() without stop() waits until the queue is empty; only then may the
  // threads go.
  pool_.join();
}

}  // namespace mb::async
