/*
 * Implements file and the owner-only permissions with POSIX calls. A file object owns one
 * descriptor, and -1 marks an object that was moved from or closed. Failed system calls become
 * std::system_error carrying errno, except that create_new reports a name already taken as an
 * empty result. To know that data is on disk, call flush_to_disk after the last write and before
 * close.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace mb::platform {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

std::optional<file> file::create_new(const std::string& path, unsigned mode) {
  // O_EXCL makes the check and the creation one step, so two processes cannot both create the
  // file. It also fails with EEXIST on a symbolic link, even one that points nowhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<int>(mode));
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    throw_errno("create " + path);
  }
  return file(fd, path);
}

file file::open_regular_for_reading(const std::string& path) {
  // Without O_NONBLOCK a FIFO with no writer would wait forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw_errno("open " + path);
  // Wrapped at once so that the throws below close the descriptor through the destructor.
  file opened(fd, path);
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw_errno("stat " + path);
  if (!S_ISREG(info.st_mode)) throw std::invalid_argument(path + " is not a regular file");
  return opened;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
file::file(file&& other) noexcept : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

file& file::operator=(file&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is meant to keep.
  if (this != &other) {
    if (handle_ >= 0) ::close(fd_of(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

file::~file() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

void file::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take fewer bytes than asked, so the loop goes on with the rest; a signal that
    // interrupts it only means another try. Requests are capped at 1 GiB, and larger data goes in
    // several rounds.
    const auto n = ::write(fd_of(handle_), bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write " + path_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t file::read_some(char* buffer, std::size_t size) {
  for (;;) {
    const auto n = ::read(fd_of(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_errno("read " + path_);
  }
}

std::uint64_t file::size() const {
  struct stat info {};
  if (::fstat(fd_of(handle_), &info) != 0) throw_errno("stat " + path_);
  return static_cast<std::uint64_t>(info.st_size);
}

void file::flush_to_disk() {
  if (::fsync(fd_of(handle_)) != 0) throw_errno("fsync " + path_);
}

void file::close() {
  // The handle is cleared before the close, so a failure is not followed by a second close in the
  // destructor, and calling this twice does nothing the second time.
  const int fd = fd_of(std::exchange(handle_, -1));
  if (fd >= 0 && ::close(fd) != 0) throw_errno("close " + path_);
}

bool restrict_to_owner(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw_errno("stat " + path);
  if (S_ISLNK(info.st_mode)) return false;  // a link's own mode means nothing; what it names is not ours to change
  // Group and others lose every right; the owner keeps what it had.
  const mode_t wanted = info.st_mode & 0700;
  // The mask takes in the setuid, setgid and sticky bits, which `wanted` never has: 04700
  // therefore counts as different and becomes 0700.
  if ((info.st_mode & 07777) == wanted) return false;
  if (::chmod(path.c_str(), wanted) != 0) throw_errno("chmod " + path);
  return true;
}

void keep_new_files_to_owner(const std::string&) {}

}  // namespace mb::platform
