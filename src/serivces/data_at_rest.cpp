/*
 * Locks the account passwords still stored in clear, then rewrites the store so that the old text
 * does not linger in it. The user's files are restricted first; then the database is opened,
 * lock_clear_passwords scans and updates the rows, and a count above zero leads to the rewrite.
 */
#include "serivces/data_at_rest.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "serivces/owner_only_files.h"
#include "serivces/util.h"
#include "sqlite/sqlite.h"

namespace {

// Alone at start-up; a lock met here is another process's.
constexpr int kBusyTimeoutMs = 5000;

// Locks every password kept in clear, in one transaction; gives how many.
std::size_t lock_clear_passwords(mb::sqlite::connection& db) {
  // Rows are gathered first so that the read statement ends with the inner block, before the write
  // transaction begins.
  std::vector<std::pair<std::int64_t, std::string>> clear;
  {
    auto rows = db.prepare("select \"id\", \"mail_account_psd\" from mail_account");
    while (rows.step()) {
      const std::string_view stored = rows.column_text(1);
      if (!password_is_locked(stored) && !is_oauth_sign_in(stored)) clear.emplace_back(rows.column_int64(0), stored);
    }
  }
  if (clear.empty()) return 0;
  mb::sqlite::transaction tx(db, mb::sqlite::transaction::kind::immediate);
  // Matching the password seen in the scan leaves a row alone if it has changed since.
  auto update = db.prepare("update mail_account set \"mail_account_psd\" = ? where \"id\" = ? and \"mail_account_psd\" = ?");
  for (const auto& [id, password] : clear) {
    update.bind_text(1, lock_password(password));
    update.bind_int64(2, id);
    update.bind_text(3, password);
    update.run();
    update.reset();
  }
  tx.commit();
  return clear.size();
}

}  // namespace

void secure_data_at_rest() {
  make_user_files_owner_only();
  try {
    mb::sqlite::connection db(config::db_path(), mb::sqlite::open_mode::read_write, kBusyTimeoutMs);
    db.exec("PRAGMA secure_delete=ON");
    const std::size_t locked = lock_clear_passwords(db);
    if (locked > 0) {
      // VACUUM cannot run inside a transaction, so it follows the commit. In WAL mode it writes
      // through the log, hence the checkpoint after it.
      db.exec("VACUUM");
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      mb::log::info("locked " + std::to_string(locked) +
                    " password(s) an earlier version kept in clear, and rewrote the store without them");
    }
    db.close();
  } catch (const std::exception& e) {
    mb::log::error(std::string("cannot lock the passwords an earlier version kept in clear: ") + e.what());
  }
}
