#include "handle/result_formatter.h"

#include "json/writer.h"

std::string ResultFormatter::dumps() const {
  // Written member by member rather than through a temporary object, so a
  // large `data` is not copied once more per reply.
  std::string out = "{\"status\": " + std::to_string(status) + ", \"errmsg\": ";
  mb::json::dump(out, errmsg, mb::json::form::envelope);
  out += ", \"data\": ";
  mb::json::dump(out, data, mb::json::form::envelope);
  out += '}';
  return out;
}
