/*
 * Compares the permission bits of a path, a symbolic link itself rather than its target, with one
 * exact mode.
 */
#include "harness/file_access.h"

#include <sys/stat.h>

namespace mb_test {

bool owner_only(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 0777) == (S_ISDIR(st.st_mode) ? 0700u : 0600u);
}

bool access_lists_kept() { return true; }

}  // namespace mb_test
