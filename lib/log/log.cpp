#include "log/log.h"

#include <unistd.h>

#include <string>

namespace mb::log {

void write(level, std::string_view message) {
  // The level is not printed: the log format is the message text alone.
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // a closed stderr must never take the service down
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace mb::log
