#pragma once
// Whether a file or folder is its user's alone, as the platform says it:
// POSIX mode 0600 for a file and 0700 for a folder; on Windows a protected
// access list whose one entry is the user running the test.
#include <string>

namespace mb_test {

bool owner_only(const std::string& path);

// Whether this system keeps the access a program gives a file, so that
// owner_only() can be asked: always on POSIX; on Windows, everywhere but
// under Wine, which accepts an access list and then reads back its own
// default one (it keeps no lists on the Linux files behind its drives).
bool access_lists_kept();

}  // namespace mb_test
