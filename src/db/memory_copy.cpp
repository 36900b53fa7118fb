/*
 * Builds the log lines the copy templates share: a read goes out at debug level, a failure at the
 * level its flag picks.
 */
#include "db/memory_copy.h"

#include "log/log.h"

namespace memory_copy {

void log_read(std::string_view name, const std::string& described) {
  std::string line(name);
  line.append(" read: ").append(described);
  mb::log::debug(line);
}

void log_failure(std::string_view name, const char* what, bool error) {
  std::string line(name);
  line.append(": ").append(what);
  if (error)
    mb::log::error(line);
  else
    mb::log::debug(line);
}

}  // namespace memory_copy
