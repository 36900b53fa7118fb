/*
 * Reports no limit, as a constant without asking the system.
 */
#include "platform/open_files.h"

#include <cstdint>

namespace mb::platform {

std::size_t open_file_limit() { return SIZE_MAX; }

}  // namespace mb::platform
