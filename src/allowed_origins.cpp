#include "allowed_origins.h"

#include <fstream>

#include "command_line.h"
#include "log/log.h"
#include "platform/utf8_path.h"
#include "text/ascii.h"

std::vector<std::string> read_allowed_origins(const std::string& user_path) {
  const std::string path = user_path + "/" + kAllowedOriginsFileName;
  std::ifstream file(mb::platform::utf8_path(path), std::ios::binary);
  std::vector<std::string> origins;
  std::string line;
  for (int number = 1; file && std::getline(file, line); ++number) {
    // Written by hand or by an installer on any platform: CRLF, blanks and a
    // UTF-8 byte-order mark at the start are the editor's, not the origin's.
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    const std::string origin(mb::text::trim_ascii_space(line));
    if (origin.empty() || origin.starts_with('#')) continue;
    if (!is_origin(origin)) {
      mb::log::error(path + " line " + std::to_string(number) +
                     " is not an origin (scheme://host[:port], or *) and is left out");
      continue;
    }
    mb::log::info("origin allowed by " + path + ": " + origin);
    origins.push_back(origin);
  }
  return origins;
}
