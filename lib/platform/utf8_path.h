#pragma once
// Paths travel through the system as UTF-8 text (the user folder, attachment
// paths in replies and records). std::filesystem::path built from a plain
// std::string reads it in the process's ANSI code page on Windows, which
// loses every Chinese character of a user folder; these two read and give
// UTF-8 on every platform.
#include <filesystem>
#include <string>
#include <string_view>

namespace mb::platform {

std::filesystem::path utf8_path(std::string_view utf8);
std::string path_utf8(const std::filesystem::path& path);

}  // namespace mb::platform
