/*
 * Wraps SQLite handles in owning objects and turns its result codes into exceptions. A connection
 * opens the database and prepares statements; a statement is bound, stepped and read, and reports
 * failures through the connection it came from. A transaction sends begin, commit and rollback
 * through run_kept, which stores prepared statements in the connection by their text. Those kept
 * statements have to be finalized before an explicit close, while destruction uses a close that
 * waits for outstanding statements.
 */
#include "sqlite/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace mb::sqlite {

void connection::closer::operator()(sqlite3* db) const noexcept {
  // close_v2 defers the close until the last statement is finalized, so a
  // statement that outlives its connection object cannot use freed memory.
  sqlite3_close_v2(db);
}

connection::connection(const std::string& path, open_mode mode, int busy_timeout_ms, const std::string& vfs) {
  // A connection belongs to one thread at a time (sqlite.h), so SQLite's
  // own lock around every call on it (each step, each column read) buys
  // nothing.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (mode == open_mode::create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, vfs.empty() ? nullptr : vfs.c_str());
  db_.reset(raw);  // owned even on failure: SQLite hands out a handle anyway
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    throw error(rc, message + ": " + path);
  }
  // From here error::code() can carry the detailed code: a unique violation gives 2067
  // (SQLITE_CONSTRAINT_UNIQUE) instead of 19, which is its low byte. Callers comparing with a
  // primary code must mask with 0xff.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
}

connection::~connection() = default;
struct connection::kept_statements {
  std::vector<std::pair<std::string, sqlite3_stmt*>> by_text;
};

// The statements are raw pointers, so deleting the vector alone would leak them and hold the
// database open.
void connection::kept_deleter::operator()(kept_statements* kept) const noexcept {
  for (auto& [sql, stmt] : kept->by_text) sqlite3_finalize(stmt);
  delete kept;
}

connection::connection(connection&&) noexcept = default;
// Members move in order, so the old database is closed before its kept statements are finalized;
// sqlite3_close_v2 permits that and finishes the close with the last one.
connection& connection::operator=(connection&&) noexcept = default;

// The message belongs to the latest call on the connection, so call this before any other SQLite
// call.
void connection::fail(int code) const {
  throw error(code, db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(code));
}

void connection::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The text is copied first because SQLite allocated the message and it has to be freed before
    // the throw.
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw error(rc, text);
  }
}

// Statements are matched by exact text, so "begin" and "begin immediate" are two entries. The
// search is linear and entries stay until the connection closes, which suits a few fixed texts and
// not generated SQL.
void connection::run_kept(std::string_view sql) {
  if (!kept_) kept_.reset(new kept_statements());
  auto& by_text = kept_->by_text;
  auto at = std::find_if(by_text.begin(), by_text.end(), [&](const auto& k) { return k.first == sql; });
  if (at == by_text.end()) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      fail(rc);
    }
    // SQLite reports success with a null statement when the text holds only blanks or comments.
    if (raw == nullptr) throw error(SQLITE_MISUSE, "empty statement");
    by_text.emplace_back(std::string(sql), raw);
    // Adding may have moved the vector's storage, so the iterator is taken anew.
    at = by_text.end() - 1;
  }
  sqlite3_stmt* stmt = at->second;
  int rc = sqlite3_step(stmt);
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) {
    // The message is copied before the reset, another SQLite call, can replace it. The reset is
    // needed on failure too, so the kept statement can run again.
    error failure(rc, sqlite3_errmsg(db_.get()));
    sqlite3_reset(stmt);
    throw failure;
  }
  sqlite3_reset(stmt);
}

statement connection::prepare(std::string_view sql) {
  // SQLite takes the length as an int, and a larger size would not survive the cast.
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw error(SQLITE_TOOBIG, "statement too long");
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    fail(rc);
  }
  if (raw == nullptr) throw error(SQLITE_MISUSE, "empty statement");
  return statement(*this, raw);
}

int64_t connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

int64_t connection::total_changes() const { return sqlite3_total_changes64(db_.get()); }

void connection::close() {
  if (!db_) return;
  // sqlite3_close answers SQLITE_BUSY while a statement is unfinalized, so the kept ones go first.
  // Statements held by callers can still cause that failure; db_ then keeps the handle and the
  // connection stays usable.
  kept_.reset();
  int rc = sqlite3_close(db_.get());
  if (rc != SQLITE_OK) fail(rc);
  // The handle is closed already; releasing it keeps the deleter from closing it twice, and a
  // second close() returns at once.
  db_.release();
}

void statement::finalizer::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

// Only the owner's address is stored, so the connection object must stay alive and in place while
// the statement can still report a failure.
statement::statement(const connection& owner, sqlite3_stmt* stmt) : owner_(&owner), stmt_(stmt) {}
statement::~statement() = default;
statement::statement(statement&&) noexcept = default;
statement& statement::operator=(statement&&) noexcept = default;

void statement::check_bind(int code) const {
  if (code != SQLITE_OK) owner_->fail(code);
}

void statement::bind_null(int index) { check_bind(sqlite3_bind_null(stmt_.get(), index)); }

void statement::bind_int64(int index, int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

void statement::bind_double(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_.get(), index, value));
}

void statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before step().
  check_bind(sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8));
}

bool statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  owner_->fail(rc);
}

void statement::run() {
  while (step()) {
  }
}

void statement::reset() {
  // sqlite3_reset repeats the last step's failure, which step() already threw.
  sqlite3_reset(stmt_.get());
  // A reset alone keeps the old values, which a later run that binds fewer parameters would
  // silently reuse.
  sqlite3_clear_bindings(stmt_.get());
}

int statement::column_count() const { return sqlite3_column_count(stmt_.get()); }

column_type statement::type(int column) const {
  switch (sqlite3_column_type(stmt_.get(), column)) {
    case SQLITE_INTEGER: return column_type::integer;
    case SQLITE_FLOAT: return column_type::real;
    case SQLITE_TEXT: return column_type::text;
    case SQLITE_BLOB: return column_type::blob;
    default: return column_type::null;
  }
}

// SQLite converts other types and gives 0 for NULL, so ask type() first where the two must differ.
int64_t statement::column_int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

double statement::column_double(int column) const { return sqlite3_column_double(stmt_.get(), column); }

// The view points into SQLite's memory and ends with the next step, reset or destruction of the
// statement; copy it to keep it.
std::string_view statement::column_text(int column) const {
  // For a blob this is its bytes; for text, the UTF-8 form. The pointer must
  // be fetched before the size (SQLite's documented order).
  const void* data = type(column) == column_type::blob
                         ? sqlite3_column_blob(stmt_.get(), column)
                         : static_cast<const void*>(sqlite3_column_text(stmt_.get(), column));
  int size = sqlite3_column_bytes(stmt_.get(), column);
  // NULL and a zero-length blob both come back as a null pointer and give an empty view.
  if (data == nullptr) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

transaction::transaction(connection& db, kind k) : db_(db) {
  // Immediate takes the write lock here, so waiting for another writer happens at construction; a
  // plain begin defers locking to the first statement that needs it. If this throws, no
  // transaction object exists and no rollback is run.
  db_.run_kept(k == kind::immediate ? "begin immediate" : "begin");
}

transaction::~transaction() {
  if (!open_) return;
  try {
    db_.run_kept("rollback");
  } catch (...) {
    // A statement failure can have rolled back already; nothing is left to undo.
  }
}

void transaction::commit() {
  db_.run_kept("commit");
  // Reached only when commit succeeded. After a failed commit, such as on a busy database, open_
  // stays true and the destructor rolls back unless a later commit() works.
  open_ = false;
}

}  // namespace mb::sqlite
