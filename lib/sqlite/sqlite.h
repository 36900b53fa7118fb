#pragma once
// Thin RAII layer over the SQLite C API: a connection, a prepared statement
// and a transaction. <sqlite3.h> stays in sqlite.cpp. Every failure throws
// mb::sqlite::error whose what() is SQLite's own message.
//
// Threading: a connection and its statements belong to one thread at a time;
// nothing here locks.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace mb::sqlite {

class error : public std::runtime_error {
 public:
  error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

enum class open_mode { read_write, create };

enum class column_type { integer, real, text, blob, null };

class statement;

class connection {
 public:
  // Opens the file at `path`. `read_write` fails when the file is missing
  // instead of creating an empty one. A statement that meets a lock held by
  // another connection waits up to `busy_timeout_ms` before it fails.
  // `vfs` names one of SQLite's file-system layers ("unix-dotfile", ...);
  // empty for the default.
  connection(const std::string& path, open_mode mode, int busy_timeout_ms, const std::string& vfs = {});
  ~connection();
  connection(connection&&) noexcept;
  connection& operator=(connection&&) noexcept;

  // Runs one or more statements separated by ';', no values bound.
  void exec(const std::string& sql);
  // Runs one statement without values, prepared at its first run and kept
  // for the next: for those every transaction runs (begin, commit), which
  // exec would parse anew each time.
  void run_kept(std::string_view sql);
  statement prepare(std::string_view sql);
  int64_t last_insert_rowid() const;
  // Rows this connection has inserted, changed or deleted since it opened
  // (triggers' included, rolled-back ones too).
  int64_t total_changes() const;
  // Closes now (reporting a failure) instead of at destruction.
  void close();

 private:
  friend class statement;
  [[noreturn]] void fail(int code) const;
  struct closer {
    void operator()(sqlite3* db) const noexcept;
  };
  struct kept_statements;
  struct kept_deleter {
    void operator()(kept_statements* kept) const noexcept;
  };
  std::unique_ptr<sqlite3, closer> db_;
  // After db_: finalized before the connection closes.
  std::unique_ptr<kept_statements, kept_deleter> kept_;
};

class statement {
 public:
  ~statement();
  statement(statement&&) noexcept;
  statement& operator=(statement&&) noexcept;

  // Parameter indexes start at 1, as in SQLite.
  void bind_null(int index);
  void bind_int64(int index, int64_t value);
  void bind_double(int index, double value);
  void bind_text(int index, std::string_view value);

  // Advances to the next row: true when a row is ready, false when done.
  bool step();
  // Runs a statement that gives no rows to its end.
  void run();
  // Ready to run again from its first row, with no value bound: a prepared
  // statement kept for reuse.
  void reset();

  int column_count() const;
  column_type type(int column) const;
  int64_t column_int64(int column) const;
  double column_double(int column) const;
  // Text (or the bytes of a blob) of the current row's column.
  std::string_view column_text(int column) const;

 private:
  friend class connection;
  statement(const connection& owner, sqlite3_stmt* stmt);
  void check_bind(int code) const;
  struct finalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  const connection* owner_;
  std::unique_ptr<sqlite3_stmt, finalizer> stmt_;
};

// Begins on construction; rolls back on destruction unless commit() ran.
class transaction {
 public:
  enum class kind { deferred, immediate };
  transaction(connection& db, kind k = kind::deferred);
  ~transaction();
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;
  void commit();

 private:
  connection& db_;
  bool open_ = true;
};

}  // namespace mb::sqlite
