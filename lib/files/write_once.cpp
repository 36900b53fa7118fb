/*
 * Puts bytes on disk under a name that is never overwritten. The data goes to a temporary file in
 * the target's folder, is flushed, and only then gets its final name through a hard link, so that
 * name never shows a half-written file. When the name is taken, the distinct-name writer compares
 * contents and either reuses that file or tries the next name.
 */
#include "files/write_once.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>

#include "platform/files.h"
#include "platform/utf8_path.h"

namespace mb::files {

namespace {

// Unique enough within the folder; the exclusive create catches the rare collision.
std::string temporary_name(const std::string& folder) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char name[64];
  std::snprintf(name, sizeof name, ".tmp-%016llx-%u", static_cast<unsigned long long>(rng()),
                counter.fetch_add(1));
  return folder + static_cast<char>(std::filesystem::path::preferred_separator) + name;
}

}  // namespace

write_once_result write_file_once(const std::string& path, std::string_view bytes, unsigned mode) {
  namespace fs = std::filesystem;
  const fs::path target = platform::utf8_path(path);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(target, ec);
  // The type is tested before ec, because a missing file may set ec too. Links are not followed,
  // so even a dangling symlink counts as present.
  if (status.type() != fs::file_type::not_found) {
    if (ec) throw std::system_error(ec, "stat " + path);  // e.g. a name too long
    return write_once_result::already_present;
  }

  std::string folder = platform::path_utf8(target.parent_path());
  if (folder.empty()) folder = ".";
  std::string temp;
  std::optional<platform::file> file;
  // An empty result means the name was taken, so another is drawn, up to eight times.
  for (int attempt = 0; attempt < 8 && !file; ++attempt) {
    temp = temporary_name(folder);
    file = platform::file::create_new(temp, mode);
  }
  if (!file) throw std::system_error(std::make_error_code(std::errc::file_exists), "create " + temp);

  const fs::path temp_path = platform::utf8_path(temp);
  try {
    file->write_all(bytes);
    file->flush_to_disk();
    file->close();
    // Linking fails if the target appeared since the check above, where a rename could replace it.
    // Both names must be on one file system, hence the shared folder.
    fs::create_hard_link(temp_path, target, ec);
  } catch (...) {
    // Closed first, since Windows may refuse to remove an open file.
    file.reset();
    fs::remove(temp_path, ec);
    throw;
  }
  // A separate code keeps the link's outcome in ec for the tests below.
  std::error_code ignored;
  fs::remove(temp_path, ignored);
  if (!ec) return write_once_result::written;
  if (ec == std::errc::file_exists) return write_once_result::already_present;
  throw std::system_error(ec, "link " + path);
}

bool file_holds(const std::string& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file = platform::utf8_path(path);
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) || ec) return false;
  if (fs::file_size(file, ec) != bytes.size() || ec) return false;
  std::ifstream in(file, std::ios::binary);
  char chunk[64 * 1024];
  std::size_t offset = 0;
  // 150,000 bytes are compared as 65,536, 65,536 and 18,928; empty content matches an empty file
  // without a read.
  while (offset < bytes.size()) {
    const std::size_t want = std::min(sizeof chunk, bytes.size() - offset);
    if (!in.read(chunk, static_cast<std::streamsize>(want))) return false;
    if (bytes.substr(offset, want) != std::string_view(chunk, want)) return false;
    offset += want;
  }
  return true;
}

std::string write_file_distinct(const std::function<std::string(unsigned)>& name_for,
                                std::string_view bytes, unsigned mode, unsigned max_names) {
  for (unsigned n = 0; n < max_names; ++n) {
    std::string path = name_for(n);
    if (write_file_once(path, bytes, mode) == write_once_result::written) return path;
    // Storing the same bytes again thus returns the earlier path instead of adding a copy.
    if (file_holds(path, bytes)) return path;
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists),
                          "no free name for " + name_for(0) + " after " + std::to_string(max_names) + " tries");
}

}  // namespace mb::files
