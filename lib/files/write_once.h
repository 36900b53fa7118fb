#pragma once
// Files that are written once and never replaced.
#include <functional>
#include <string>
#include <string_view>

namespace mb::files {

enum class write_once_result { written, already_present };

// Creates `path` holding `bytes` unless anything (file, folder, link) already
// stands there, in which case nothing is touched. The bytes go to a fresh
// temporary file in the same folder, are flushed to disk, and the file is then
// hard-linked under `path`; link never replaces, so when two writers race the
// first one wins and a crash mid-write never leaves a short file under the
// final name. `mode` is the permission of the new file (before umask).
// Throws std::system_error on failure, after removing the temporary file.
write_once_result write_file_once(const std::string& path, std::string_view bytes,
                                  unsigned mode = 0644);

// Whether a regular file stands at `path` holding exactly `bytes`.
bool file_holds(const std::string& path, std::string_view bytes);

// Stores `bytes` under the first of name_for(0), name_for(1), ... that is
// free (created exclusively, as write_file_once does) or already holds
// exactly these bytes, and gives that path: two different contents never
// share a name, identical ones may. Throws std::system_error as
// write_file_once does, and when `max_names` names are all taken by other
// contents.
std::string write_file_distinct(const std::function<std::string(unsigned)>& name_for,
                                std::string_view bytes, unsigned mode = 0644,
                                unsigned max_names = 10000);

}  // namespace mb::files
