#pragma once
// Store access: a pool of worker threads, each with its own SQLite connection
// on the store file, and the few statement shapes every MailDao operation is
// made of.
//
// Threading: call every operation on the event loop. The statement runs on a
// worker thread; the coroutine resumes on its own executor (the loop) with
// values, never with references into the worker. Each operation is one
// transaction on that worker's connection, rolled back when it fails.
//
// Checks that can be made without the file (table and column names, value
// kinds) throw before anything is handed to a worker.
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/worker_pool.h"

namespace mb::sqlite {
class connection;
}

// Equality conditions: column, value; joined with "and".
using Conditions = std::vector<std::pair<std::string, boost::json::value>>;

// One condition. Use it rather than a braced list inside a co_await
// expression (async/co_await_temporaries.h).
inline Conditions where(std::string column, boost::json::value value) {
  Conditions c;
  c.emplace_back(std::move(column), std::move(value));
  return c;
}

// Worker threads that each open one connection on the store file on their
// first statement and keep it for the life of the pool: `threads` readers
// and one writer.
class ConnectionPool {
 public:
  // Readers run side by side on separate connections, so a few threads are
  // enough for a desktop. Every write goes to the one writer: SQLite
  // serialises writers anyway, and a connection keeps its page cache across
  // its own commits but drops it at its next transaction after another
  // connection's commit, so writes spread over several connections would
  // each read again the pages (index b-trees included) that the last commit
  // left in another's cache.
  static constexpr std::size_t default_threads = 4;
  // How long a statement waits for a lock held by another connection.
  static constexpr int busy_timeout_ms = 5000;

  explicit ConnectionPool(std::string path, std::size_t threads = default_threads);

  const std::string& path() const noexcept { return path_; }
  std::size_t size() const noexcept { return workers_.size(); }
  // The readers.
  mb::async::worker_pool::executor_type executor() noexcept { return workers_.get_executor(); }
  // The writer: for every statement that may write.
  mb::async::worker_pool::executor_type writer_executor() noexcept { return writer_.get_executor(); }

  // The calling worker thread's own connection, opened on first use. Only
  // for code already running on one of this pool's workers (or its writer).
  mb::sqlite::connection& connection();

  // Closes every worker's connection (the writer's last) once the work
  // queued before has run,
  // and returns when all are closed, or after 10 s with an error logged
  // (a stop must not hang on a stuck worker: the workers that did not close
  // are abandoned, see worker_pool::abandon). The last close checkpoints the
  // write-ahead log into the store file and removes it, so the store file
  // alone then holds every committed row. A later statement opens its
  // connection again. Call it from outside the workers.
  void close_connections();
  // Lets the queued statements finish and ends the worker threads (not
  // those abandoned); a later statement never runs. For the end of the
  // service: once its event loop has stopped and before it is destroyed, as
  // each statement hands its outcome to the loop.
  void join_workers();

 private:
  std::uint64_t serial_;  // unique to this pool in the process
  std::string path_;
  // Last: joined before path_ goes.
  mb::async::worker_pool workers_;
  mb::async::worker_pool writer_{1};
};

class DB {
 public:
  explicit DB(std::string path, std::size_t threads = ConnectionPool::default_threads);

  // Rows of `table` (all columns, as records) where "1=1 and " is followed by
  // the conditions, then one blank and `tail` with its own values.
  boost::asio::awaitable<boost::json::array> select(std::string_view table, Conditions conditions,
                                                    std::string tail = {},
                                                    boost::json::array tail_values = {});
  // Inserts one row with the record's keys as columns, in order; gives the
  // row id of that insert, read in the same transaction.
  boost::asio::awaitable<int64_t> insert(std::string_view table, boost::json::object record);
  // Inserts each record as insert() does, all in one transaction when every
  // one goes in; otherwise each alone, so that only the failing ones fail.
  // Per record, in order: empty when stored, else the failure's text.
  boost::asio::awaitable<std::vector<std::optional<std::string>>> insert_each(std::string_view table,
                                                                             std::vector<boost::json::object> records);
  // As insert_each, for the records `make` gives: it runs once, on the
  // writer, just before they go in, so that the work they wait for (decoding
  // them) costs no hand-off between threads of its own. What it throws fails
  // the operation before anything is written.
  boost::asio::awaitable<std::vector<std::optional<std::string>>> insert_each_made(
      std::string_view table, std::function<std::vector<boost::json::object>()> make);
  // Sets every key of `columns` in the row whose id is `id`. The statement
  // text is logged at debug level before it runs.
  boost::asio::awaitable<void> update(std::string_view table, boost::json::value id,
                                      boost::json::object columns);
  // Deletes the rows of `table` whose `column` equals `value`.
  boost::asio::awaitable<void> remove(std::string_view table, std::string_view column,
                                      boost::json::value value);

  // Raw statements with "?" placeholders. query_sql logs "sql:" + text and
  // gives positional rows; excute_sql gives nothing; query_records maps each
  // row onto the keys of `table` (the statement must select its columns in
  // table order).
  boost::asio::awaitable<boost::json::array> query_sql(std::string sql, boost::json::array values);
  boost::asio::awaitable<void> excute_sql(std::string sql, boost::json::array values);
  boost::asio::awaitable<boost::json::array> query_records(std::string_view table, std::string sql,
                                                           boost::json::array values);
  // A statement of two columns, its rows as the second column's values
  // grouped by the first column's text: the groups in the order their text
  // first comes, each group's values in row order. Rows whose first column
  // is not text are left out. Logs as query_sql; for statements with many
  // rows, which it holds without a record per row.
  using Groups = std::vector<std::pair<std::string, boost::json::array>>;
  boost::asio::awaitable<Groups> query_grouped(std::string sql, boost::json::array values);
  // Appends `value` to the group of `key`, made at the end when new: the
  // grouping query_grouped does, for readers that group rows of their own.
  static void add_to_groups(Groups& groups, std::string_view key, boost::json::value value);
  // Runs `read` on a reader's connection inside one read transaction: for a
  // read of several statements that must all see one state of the store.
  // `read` runs on the worker; what it captures by reference must outlive
  // the call.
  boost::asio::awaitable<void> read_together(std::function<void(mb::sqlite::connection&)> read);
  // Several statements in one transaction: all take effect or none.
  boost::asio::awaitable<void> excute_all(std::vector<std::pair<std::string, boost::json::array>> statements);

  // A mark that differs from an earlier one whenever the store's rows may
  // have changed in between: written through this pool or by any other
  // program. Runs no statement a log would show, so it can be polled.
  struct ChangeMark {
    int64_t written_here = 0;
    int64_t data_version = 0;
    bool operator==(const ChangeMark&) const = default;
  };
  boost::asio::awaitable<ChangeMark> change_mark();

  ConnectionPool conn;
};
