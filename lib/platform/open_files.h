#pragma once
// How many files and sockets the process may hold open at once.
#include <cstddef>

namespace mb::platform {

// SIZE_MAX when there is no such limit (Windows: sockets and files are
// handles, bounded by memory, not by a per-process count).
std::size_t open_file_limit();

}  // namespace mb::platform
