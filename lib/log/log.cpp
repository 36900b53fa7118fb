#include "log/log.h"

#include <string>

#include "platform/standard_error.h"

namespace mb::log {

void write(level, std::string_view message) {
  // The level is not printed: the log format is the message text alone.
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  mb::platform::write_standard_error(line);
}

}  // namespace mb::log
