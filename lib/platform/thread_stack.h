#pragma once
// Runs work on a thread of its own whose stack holds at least `stack_bytes`
// (reserved address space; pages are taken only as they are touched), and
// waits for it. For library code that puts lengths chosen by its input on
// the stack: GMime copies charset names from mail there with alloca, and a
// thread's usual stack (8 MiB on Linux, 1-2 MiB on Windows) is smaller than
// a header a message may hold. An exception thrown by the work is rethrown
// here; a thread that cannot be started throws std::runtime_error.
#include <cstddef>
#include <functional>

namespace mb::platform {

void run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace mb::platform
