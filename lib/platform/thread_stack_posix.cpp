/*
 * Runs the work on a joined pthread with a chosen stack size and carries an exception back to the
 * caller through the job.
 */
#include "platform/thread_stack.h"

#include <pthread.h>

#include <climits>
#include <exception>
#include <stdexcept>
#include <string>

namespace mb::platform {

namespace {
struct job {
  const std::function<void()>* work;
  std::exception_ptr failure;
};

void* run_job(void* arg) {
  auto* j = static_cast<job*>(arg);
  try {
    (*j->work)();
  } catch (...) {
    // An exception leaving the thread's start function would end the process, so it is stored and
    // rethrown after the join.
    j->failure = std::current_exception();
  }
  return nullptr;
}
}  // namespace

void run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) throw std::runtime_error("cannot prepare a thread");
  const std::size_t page = 64 * 1024;
  // Rounds up to whole 64 KiB steps, since some systems refuse a size that is not a page multiple:
  // 100000 becomes 131072.
  std::size_t size = (stack_bytes + page - 1) / page * page;
  if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
  // Can live on this stack because the join below outlasts the thread's use of it.
  job j{&work, nullptr};
  pthread_t thread;
  int rc = ::pthread_attr_setstacksize(&attr, size);
  if (rc == 0) rc = ::pthread_create(&thread, &attr, run_job, &j);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start a thread with a stack of " + std::to_string(size) + " bytes");
  ::pthread_join(thread, nullptr);
  if (j.failure) std::rethrow_exception(j.failure);
}

}  // namespace mb::platform
