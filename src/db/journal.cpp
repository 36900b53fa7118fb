#include "db/journal.h"

#include <stdexcept>

#include "log/log.h"
#include "sqlite/sqlite.h"

namespace {

std::string pragma_text(mb::sqlite::connection& db, const std::string& sql) {
  auto st = db.prepare(sql);
  if (!st.step()) throw std::runtime_error("no answer to " + sql);
  return std::string(st.column_text(0));
}

// A store already in WAL mode cannot even be read without shared memory.
// Exclusive locking keeps the log's index in this process's own memory
// instead, which is enough to turn the file back to the rollback journal.
void leave_write_ahead_log(mb::sqlite::connection& db) {
  db.exec("PRAGMA locking_mode=EXCLUSIVE");
  const std::string mode = pragma_text(db, "PRAGMA journal_mode=DELETE");
  db.exec("PRAGMA locking_mode=NORMAL");
  if (mode != "delete") throw std::runtime_error("journal mode stays " + mode);
}

}  // namespace

std::string use_write_ahead_log(mb::sqlite::connection& db) {
  std::string why;
  try {
    const std::string mode = pragma_text(db, "PRAGMA journal_mode=WAL");
    if (mode == "wal") return mode;
    why = "the file system gives no shared memory (journal mode " + mode + ")";
  } catch (const std::exception& e) {
    why = e.what();
  }
  mb::log::error("write-ahead log unavailable, using the rollback journal: " + why);
  try {
    if (pragma_text(db, "PRAGMA journal_mode") != "delete") leave_write_ahead_log(db);
  } catch (const std::exception&) {
    // The plain query fails the same way on a store stuck in WAL mode.
    leave_write_ahead_log(db);
  }
  return "delete";
}

void tune_connection(mb::sqlite::connection& db) {
  if (pragma_text(db, "PRAGMA journal_mode") == "wal") db.exec("PRAGMA synchronous=NORMAL");
  db.exec("PRAGMA secure_delete=ON");
}
