#include "platform/standard_error.h"

#include <unistd.h>

#include <cerrno>

namespace mb::platform {

void write_standard_error(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed stderr must never take the service down
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace mb::platform
