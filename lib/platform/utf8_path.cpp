/*
 * Converts between UTF-8 strings and filesystem paths by way of std::u8string, whose char8_t type
 * makes std::filesystem take the bytes as UTF-8.
 */
#include "platform/utf8_path.h"

namespace mb::platform {

std::filesystem::path utf8_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace mb::platform
