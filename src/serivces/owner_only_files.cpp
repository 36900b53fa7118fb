#include "serivces/owner_only_files.h"

#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/utf8_path.h"
#include "serivces/password_key.h"

namespace fs = std::filesystem;

namespace {

// Whether it had to change anything (a failure counts: it is logged).
bool restrict(const std::string& path) {
  try {
    return mb::platform::restrict_to_owner(path);
  } catch (const std::exception& e) {
    mb::log::error("cannot make " + path + " its user's alone: " + e.what());
    return true;
  }
}

void restrict_if_there(const std::string& path) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(mb::platform::utf8_path(path), ec))) restrict(path);
}

}  // namespace

void make_user_files_owner_only() {
  const std::string& store = config::db_path();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) restrict_if_there(store + suffix);
  restrict_if_there(password_key_file_path());

  const std::string& attachments = config::atth_path();
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(mb::platform::utf8_path(attachments), ec))) return;
  // A folder that was its user's alone already was made so by a version that
  // made everything in it so too: the walk, a look at each of possibly
  // hundreds of thousands of files at every start, is for older folders.
  if (!restrict(attachments)) return;
  // A folder is changed as the walk reaches it, before what is in it.
  fs::recursive_directory_iterator walk(mb::platform::utf8_path(attachments),
                                        fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && walk != end; walk.increment(ec)) {
    restrict(mb::platform::path_utf8(walk->path()));
  }
  if (ec) mb::log::error("cannot look through " + attachments + ": " + ec.message());
}
