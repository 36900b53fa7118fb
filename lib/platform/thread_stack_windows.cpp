/*
 * Runs the work on a separate thread with a reserved stack, waits for it to end and rethrows what
 * it threw. The job stays on the caller's stack, which the endless wait keeps alive.
 */
#include "platform/thread_stack.h"

#include <windows.h>
#include <process.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace mb::platform {

namespace {
struct job {
  const std::function<void()>* work;
  std::exception_ptr failure;
};

unsigned __stdcall run_job(void* arg) {
  auto* j = static_cast<job*>(arg);
  try {
    (*j->work)();
  } catch (...) {
    // Caught here because an exception must not leave a thread's start function.
    j->failure = std::current_exception();
  }
  return 0;
}
}  // namespace

void run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  job j{&work, nullptr};
  // The size parameter is 32 bits wide, so larger requests are capped just under 4 GiB; a plain
  // cast would turn 5 GiB into 1 GiB.
  const unsigned size = stack_bytes > 0xFFFF0000u ? 0xFFFF0000u : static_cast<unsigned>(stack_bytes);
  // A reservation: the address space is set aside, memory is committed only
  // as the stack grows into it.
  const uintptr_t handle = ::_beginthreadex(nullptr, size, run_job, &j,
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) {
    throw std::runtime_error("cannot start a thread with a stack of " + std::to_string(stack_bytes) + " bytes");
  }
  ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
  if (j.failure) std::rethrow_exception(j.failure);
}

}  // namespace mb::platform
