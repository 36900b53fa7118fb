#pragma once
// Files at the operating system's level, where the platforms differ: a file
// created only if nothing stands at its name, read only if it is a regular
// file, flushed to disk; and access kept to the user who runs the service.
// Paths are UTF-8 on every platform.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mb::platform {

class file {
 public:
  // Creates `path` for writing. None when anything (file, folder, link)
  // already stands there; std::system_error on any other failure. `mode` is
  // the POSIX permission before the umask; on Windows a mode that gives group
  // and others nothing makes the file its user's alone, any other takes the
  // folder's inherited access.
  static std::optional<file> create_new(const std::string& path, unsigned mode);
  // Opens `path` for reading. Checked on the open handle, not the name, so
  // the path cannot be swapped between a check and the read; never blocks on
  // a FIFO or device. std::system_error when it cannot be opened,
  // std::invalid_argument when it is not a regular file.
  static file open_regular_for_reading(const std::string& path);

  file(file&& other) noexcept;
  file& operator=(file&& other) noexcept;
  ~file();

  void write_all(std::string_view bytes);
  // Up to `size` bytes; 0 at the end of the file.
  std::size_t read_some(char* buffer, std::size_t size);
  std::uint64_t size() const;
  // The bytes written so far reach the disk before this returns.
  void flush_to_disk();
  // Closes now and reports a failure (the destructor closes silently).
  void close();

 private:
  explicit file(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_;
  std::string path_;
};

// Only the user who runs the service may read or change `path` from now on:
// group and others lose every right on POSIX (0644 becomes 0600, 0755
// 0700); on Windows an explicit,
// non-inherited access list granting the user alone, which a folder hands
// down to everything created in it afterwards.
// Whether anything had to change.
bool restrict_to_owner(const std::string& path);

// Makes every file created in `folder` from now on its user's alone. POSIX
// needs nothing here (the process umask does it); Windows sets the folder's
// inheritable access list.
void keep_new_files_to_owner(const std::string& folder);

}  // namespace mb::platform
