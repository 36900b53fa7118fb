#pragma once
// Whether a file or folder is its user's alone, as the platform says it:
// POSIX mode 0600 for a file and 0700 for a folder; on Windows a protected
// access list whose one entry is the user running the test.
#include <string>

namespace mb_test {

bool owner_only(const std::string& path);

}  // namespace mb_test
