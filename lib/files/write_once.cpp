#include "files/write_once.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>

namespace mb::files {

namespace {

#ifdef _WIN32
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_BINARY;
#else
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
#endif

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Unique enough within the folder; O_EXCL catches the rare collision.
std::string temporary_name(const std::filesystem::path& folder) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char name[64];
  std::snprintf(name, sizeof name, ".tmp-%016llx-%u", static_cast<unsigned long long>(rng()),
                counter.fetch_add(1));
  return (folder / name).string();
}

class fd_guard {
 public:
  explicit fd_guard(int fd) : fd_(fd) {}
  ~fd_guard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write " + path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

write_once_result write_file_once(const std::string& path, std::string_view bytes, unsigned mode) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() != fs::file_type::not_found) {
    if (ec) throw std::system_error(ec, "stat " + path);  // e.g. a name too long
    return write_once_result::already_present;
  }

  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) folder = ".";
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = temporary_name(folder);
    fd = ::open(temp.c_str(), kCreateFlags, static_cast<int>(mode));
    if (fd < 0 && errno != EEXIST) throw_errno(errno, "create " + temp);
  }
  if (fd < 0) throw_errno(EEXIST, "create " + temp);

  fd_guard file(fd);
  try {
    write_all(file.get(), bytes, temp);
#ifndef _WIN32
    if (::fsync(file.get()) != 0) throw_errno(errno, "fsync " + temp);
#endif
    if (::close(file.release()) != 0) throw_errno(errno, "close " + temp);
    fs::create_hard_link(temp, path, ec);
  } catch (...) {
    fs::remove(temp, ec);
    throw;
  }
  std::error_code ignored;
  fs::remove(temp, ignored);
  if (!ec) return write_once_result::written;
  if (ec == std::errc::file_exists) return write_once_result::already_present;
  throw std::system_error(ec, "link " + path);
}

bool file_holds(const std::string& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) return false;
  if (fs::file_size(path, ec) != bytes.size() || ec) return false;
  std::ifstream in(path, std::ios::binary);
  char chunk[64 * 1024];
  std::size_t offset = 0;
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
    if (file_holds(path, bytes)) return path;
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists),
                          "no free name for " + name_for(0) + " after " + std::to_string(max_names) + " tries");
}

}  // namespace mb::files
