#include "db/db.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "async/run_on.h"
#include "db/fields.h"
#include "db/folder_validity.h"
#include "db/journal.h"
#include "db/values.h"
#include "log/log.h"
#include "sqlite/sqlite.h"

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// Statements kept prepared per worker connection: preparing one cost more
// than running it for most of the store's statements (a body batch's insert
// among them). Keyed by the statement text, which is fixed text with "?"
// placeholders; the least recently used goes when the list is full.
constexpr std::size_t kept_statements = 32;

struct WorkerConnection {
  // The pool's serial (ConnectionPool::serial_), not its address: a pool made
  // where an earlier one was must not take a connection that one left on a
  // thread that outlives it.
  std::uint64_t owner = 0;
  std::optional<mb::sqlite::connection> handle;
  std::list<std::pair<std::string, mb::sqlite::statement>> statements;  // most recently used first

  // Statements go before their connection.
  void close() {
    statements.clear();
    handle.reset();
  }
};
// One per worker thread; closed when the thread ends (the pool joins its
// threads when it goes).
thread_local WorkerConnection worker_connection;

using db_values::bind_all;
using db_values::check_bindable;
using db_values::column_list;
using db_values::fetch_records;
using db_values::read_column;

std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  out.append(name);
  out.push_back('"');
  return out;
}

void check_column(std::string_view table, std::string_view column) {
  if (!has_field(table, column)) {
    throw std::invalid_argument("no such column: " + std::string(column) + " in table " +
                                std::string(table));
  }
}

json::array fetch_rows(mb::sqlite::statement& st) {
  json::array rows;
  const int count = st.column_count();
  while (st.step()) {
    json::array row;
    row.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) row.push_back(read_column(st, i));
    rows.push_back(std::move(row));
  }
  return rows;
}

DB::Groups fetch_groups(mb::sqlite::statement& st) {
  if (st.column_count() != 2) throw std::invalid_argument("a grouped statement selects two columns");
  DB::Groups groups;
  while (st.step()) {
    if (st.type(0) != mb::sqlite::column_type::text) continue;
    DB::add_to_groups(groups, st.column_text(0), read_column(st, 1));
  }
  return groups;
}

using mb::sqlite::transaction;

// A statement of the worker's connection, prepared or taken from the kept
// ones; back to them, reset, when it goes.
class kept_statement {
 public:
  kept_statement(WorkerConnection& worker, const std::string& sql) : worker_(worker) {
    auto& kept = worker.statements;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->first == sql) {
        entry_.splice(entry_.begin(), kept, it);
        return;
      }
    }
    entry_.emplace_back(sql, worker.handle->prepare(sql));
  }
  ~kept_statement() {
    if (!worker_.handle) return;
    entry_.front().second.reset();
    worker_.statements.splice(worker_.statements.begin(), entry_);
    if (worker_.statements.size() > kept_statements) worker_.statements.pop_back();
  }
  kept_statement(const kept_statement&) = delete;
  kept_statement& operator=(const kept_statement&) = delete;
  mb::sqlite::statement& operator*() { return entry_.front().second; }

 private:
  WorkerConnection& worker_;
  std::list<std::pair<std::string, mb::sqlite::statement>> entry_;
};

// Where a transaction of `kind` runs: a deferred one only reads.
mb::async::worker_pool::executor_type executor_for(ConnectionPool& pool, transaction::kind kind) {
  return kind == transaction::kind::deferred ? pool.executor() : pool.writer_executor();
}

// Runs `work(statement)` for one prepared, bound statement in a transaction of
// its own on a worker's connection, committing when work returns.
template <class Work>
auto run_statement(ConnectionPool& pool, std::string sql, json::array values, transaction::kind kind,
                   Work work) {
  return mb::async::run_on(executor_for(pool, kind), [&pool, sql = std::move(sql), values = std::move(values),
                                             kind, work = std::move(work)]() mutable {
    auto& db = pool.connection();
    transaction tx(db, kind);
    kept_statement st(worker_connection, sql);
    bind_all(*st, values);
    auto result = work(db, *st);
    tx.commit();
    return result;
  });
}

// A statement that only reads, on a reader, its text logged first as every
// raw query's is; `fetch` turns its rows into the result.
template <class Fetch>
auto logged_read(ConnectionPool& pool, std::string sql, json::array values, Fetch fetch) {
  check_bindable(values);
  mb::log::debug("sql:" + sql);
  return run_statement(pool, std::move(sql), std::move(values), transaction::kind::deferred,
                       [fetch](mb::sqlite::connection&, mb::sqlite::statement& st) { return fetch(st); });
}

// For statements that give nothing back; the bridge needs a value type.
struct Nothing {};

}  // namespace

namespace {
std::atomic<std::uint64_t> pools_made{0};
}  // namespace

ConnectionPool::ConnectionPool(std::string path, std::size_t threads)
    : serial_(++pools_made), path_(std::move(path)), workers_(threads) {}

mb::sqlite::connection& ConnectionPool::connection() {
  auto& slot = worker_connection;
  if (slot.owner != serial_ || !slot.handle) {
    slot.close();
    // read_write, not create: a missing store must fail here rather than
    // leave an empty file that start-up would take for an existing store.
    slot.handle.emplace(path_, mb::sqlite::open_mode::read_write, busy_timeout_ms);
    tune_connection(*slot.handle);
    // A table of its own that older stores lack; nothing existing changes.
    slot.handle->exec(std::string(folder_validity_table_sql));
    slot.owner = serial_;
  }
  return *slot.handle;
}

namespace {
// Closing waits this long for the workers: a stop that cannot close every
// connection goes on without the rest rather than hang; SQLite replays the
// write-ahead log at the next start, so nothing committed is lost.
constexpr auto close_deadline = std::chrono::seconds(10);

// Shared with the closing tasks, which may outlive a close that gave up.
struct closing {
  explicit closing(std::ptrdiff_t workers) : all_here(workers) {}
  std::barrier<> all_here;
  std::mutex one_at_a_time;
  std::mutex counted;
  std::condition_variable changed;
  std::ptrdiff_t closed = 0;

  void count_one() {
    {
      std::lock_guard lock(counted);
      ++closed;
    }
    changed.notify_all();
  }
  bool wait_for(std::ptrdiff_t n, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(counted);
    return changed.wait_until(lock, until, [&] { return closed >= n; });
  }
};
}  // namespace

void ConnectionPool::close_connections() {
  // Each worker must close its own (thread-local) connection: every worker
  // takes one task and holds at the barrier until all have theirs, so no
  // thread runs two of them while another runs none.
  // The closes go one at a time: SQLite folds the write-ahead log into the
  // store and removes it only in the close that finds no other connection,
  // and two closes at the same moment can each see the other and both skip it.
  const auto n = static_cast<std::ptrdiff_t>(workers_.size());
  const auto until = std::chrono::steady_clock::now() + close_deadline;
  auto state = std::make_shared<closing>(n);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    boost::asio::post(workers_.get_executor(), [this, state] {
      state->all_here.arrive_and_wait();
      {
        std::lock_guard<std::mutex> turn(state->one_at_a_time);
        if (worker_connection.owner == serial_) worker_connection.close();
      }
      state->count_one();
    });
  }
  if (!state->wait_for(n, until)) {
    mb::log::error("closing the store: its connections did not close within " +
                   std::to_string(close_deadline.count()) + " s; going on without them");
    workers_.abandon();
    return;
  }
  // The writer's last, so that its close is the one that finds no other.
  auto writer = std::make_shared<closing>(1);
  boost::asio::post(writer_.get_executor(), [this, writer] {
    if (worker_connection.owner == serial_) worker_connection.close();
    writer->count_one();
  });
  if (!writer->wait_for(1, until)) {
    mb::log::error("closing the store: its writer did not close within " + std::to_string(close_deadline.count()) +
                   " s; going on without it");
    writer_.abandon();
  }
}

void ConnectionPool::join_workers() {
  workers_.join();
  writer_.join();
}

DB::DB(std::string path, std::size_t threads) : conn(std::move(path), threads) {}

awaitable<json::array> DB::select(std::string_view table, Conditions conditions, std::string tail,
                                  json::array tail_values) {
  std::string sql = "select " + column_list(table) + " from " + std::string(table) + " where 1=1 and ";
  json::array values;
  values.reserve(conditions.size() + tail_values.size());
  bool first = true;
  for (auto& [column, value] : conditions) {
    check_column(table, column);
    check_bindable(value);
    if (!first) sql += " and ";
    first = false;
    sql += quoted(column) + "=?";
    values.push_back(std::move(value));
  }
  if (!tail.empty()) sql += " " + tail;
  check_bindable(tail_values);
  for (auto& v : tail_values) values.push_back(std::move(v));
  co_return co_await run_statement(conn, std::move(sql), std::move(values), transaction::kind::deferred,
                                   [keys = fields(table)](mb::sqlite::connection&, mb::sqlite::statement& st) {
                                     return fetch_records(st, keys);
                                   });
}

namespace {

// "insert into TABLE (columns) values (?, ...)" and its values; fails on a
// column the table lacks or a value that cannot be stored.
std::pair<std::string, json::array> insert_statement(std::string_view table, json::object record) {
  std::string columns;
  std::string marks;
  json::array values;
  values.reserve(record.size());
  for (auto& [key, value] : record) {
    check_column(table, key);
    check_bindable(value);
    if (!columns.empty()) {
      columns += ", ";
      marks += ", ";
    }
    columns += quoted(key);
    marks += "?";
    values.push_back(std::move(value));
  }
  return {"insert into " + std::string(table) + " (" + columns + ") values (" + marks + ")", std::move(values)};
}

// On the writer: the statements in one transaction when all go in, else each
// alone; per statement, empty when it ran, else the failure's text.
std::vector<std::optional<std::string>> run_each_here(ConnectionPool& pool,
                                                     const std::vector<std::pair<std::string, json::array>>& statements) {
  auto& db = pool.connection();
  auto run_one = [&](const std::pair<std::string, json::array>& statement) {
    kept_statement st(worker_connection, statement.first);
    bind_all(*st, statement.second);
    (*st).run();
  };
  std::vector<std::optional<std::string>> failures(statements.size());
  try {
    transaction tx(db, transaction::kind::immediate);
    for (const auto& statement : statements) run_one(statement);
    tx.commit();
    return failures;
  } catch (const std::exception&) {
    // rolled back; find which ones fail
  }
  for (std::size_t i = 0; i < statements.size(); ++i) {
    try {
      transaction tx(db, transaction::kind::immediate);
      run_one(statements[i]);
      tx.commit();
    } catch (const std::exception& e) {
      failures[i] = e.what();
    }
  }
  return failures;
}

// insert_each's statements and where each record's failure goes.
struct InsertPlan {
  std::vector<std::optional<std::string>> failures;  // one per record
  std::vector<std::pair<std::string, json::array>> statements;
  std::vector<std::size_t> positions;  // of each statement among the records
};

InsertPlan plan_inserts(std::string_view table, std::vector<json::object> records) {
  InsertPlan plan;
  plan.failures.resize(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    try {
      plan.statements.push_back(insert_statement(table, std::move(records[i])));
      plan.positions.push_back(i);
    } catch (const std::exception& e) {
      plan.failures[i] = e.what();
    }
  }
  return plan;
}

std::vector<std::optional<std::string>> run_plan_here(ConnectionPool& pool, InsertPlan plan) {
  if (plan.statements.empty()) return std::move(plan.failures);
  const std::vector<std::optional<std::string>> ran = run_each_here(pool, plan.statements);
  for (std::size_t k = 0; k < ran.size(); ++k) plan.failures[plan.positions[k]] = ran[k];
  return std::move(plan.failures);
}

// Built outside the awaiting coroutine, as run_statement is.
auto run_plan(ConnectionPool& pool, InsertPlan plan) {
  return mb::async::run_on(pool.writer_executor(), [&pool, plan = std::move(plan)]() mutable {
    return run_plan_here(pool, std::move(plan));
  });
}

auto run_made(ConnectionPool& pool, std::string_view table, std::function<std::vector<json::object>()> make) {
  return mb::async::run_on(pool.writer_executor(), [&pool, table, make = std::move(make)]() {
    return run_plan_here(pool, plan_inserts(table, make()));
  });
}

}  // namespace

awaitable<int64_t> DB::insert(std::string_view table, json::object record) {
  auto [sql, values] = insert_statement(table, std::move(record));
  co_return co_await run_statement(conn, std::move(sql), std::move(values), transaction::kind::immediate,
                                   [](mb::sqlite::connection& db, mb::sqlite::statement& st) {
                                     st.run();
                                     return db.last_insert_rowid();
                                   });
}

awaitable<std::vector<std::optional<std::string>>> DB::insert_each(std::string_view table,
                                                                   std::vector<json::object> records) {
  // Records that make no statement fail here, before any hand-off.
  InsertPlan plan = plan_inserts(table, std::move(records));
  if (plan.statements.empty()) co_return std::move(plan.failures);
  co_return co_await run_plan(conn, std::move(plan));
}

awaitable<std::vector<std::optional<std::string>>> DB::insert_each_made(
    std::string_view table, std::function<std::vector<json::object>()> make) {
  (void)fields(table);  // an unknown table fails here, before `make` runs
  co_return co_await run_made(conn, table, std::move(make));
}

awaitable<void> DB::update(std::string_view table, json::value id, json::object columns) {
  std::string sets;
  json::array values;
  values.reserve(columns.size() + 1);
  for (auto& [key, value] : columns) {
    check_column(table, key);
    check_bindable(value);
    if (!sets.empty()) sets += ", ";
    sets += quoted(key) + "=?";
    values.push_back(std::move(value));
  }
  check_bindable(id);
  values.push_back(std::move(id));
  // With nothing to set the text is incomplete and SQLite refuses it: the
  // caller learns of the empty update as a store error.
  std::string sql = "update " + std::string(table) + " set " + sets + " where \"id\"=?";
  mb::log::debug(sql);
  co_await run_statement(conn, std::move(sql), std::move(values), transaction::kind::immediate,
                         [](mb::sqlite::connection&, mb::sqlite::statement& st) {
                           st.run();
                           return Nothing{};
                         });
}

awaitable<void> DB::remove(std::string_view table, std::string_view column, json::value value) {
  check_column(table, column);
  check_bindable(value);
  std::string sql = "delete from " + std::string(table) + " where " + quoted(column) + "=?";
  json::array values{std::move(value)};
  co_await run_statement(conn, std::move(sql), std::move(values), transaction::kind::immediate,
                         [](mb::sqlite::connection&, mb::sqlite::statement& st) {
                           st.run();
                           return Nothing{};
                         });
}

awaitable<json::array> DB::query_sql(std::string sql, json::array values) {
  co_return co_await logged_read(conn, std::move(sql), std::move(values), fetch_rows);
}

awaitable<void> DB::excute_sql(std::string sql, json::array values) {
  check_bindable(values);
  co_await run_statement(conn, std::move(sql), std::move(values), transaction::kind::immediate,
                         [](mb::sqlite::connection&, mb::sqlite::statement& st) {
                           st.run();
                           return Nothing{};
                         });
}

void DB::add_to_groups(Groups& groups, std::string_view key, json::value value) {
  // A statement's groups are few (an account's folders): a look along them
  // beats hashing each row's text.
  auto group = std::find_if(groups.begin(), groups.end(), [key](const auto& g) { return g.first == key; });
  if (group == groups.end()) group = groups.emplace(groups.end(), std::string(key), json::array());
  group->second.push_back(std::move(value));
}

awaitable<DB::Groups> DB::query_grouped(std::string sql, json::array values) {
  co_return co_await logged_read(conn, std::move(sql), std::move(values), fetch_groups);
}

awaitable<json::array> DB::query_records(std::string_view table, std::string sql, json::array values) {
  auto keys = fields(table);  // an unknown table fails here, not on the worker
  check_bindable(values);
  co_return co_await run_statement(conn, std::move(sql), std::move(values), transaction::kind::deferred,
                                   [keys](mb::sqlite::connection&, mb::sqlite::statement& st) {
                                     return fetch_records(st, keys);
                                   });
}

namespace {
// Built outside the awaiting coroutine, as run_statement is: the lambda that
// holds the statements is no temporary of a co_await expression
// (async/co_await_temporaries.h).
auto run_all(ConnectionPool& pool, std::vector<std::pair<std::string, json::array>> statements) {
  return mb::async::run_on(pool.writer_executor(), [&pool, statements = std::move(statements)]() {
    auto& db = pool.connection();
    transaction tx(db, transaction::kind::immediate);
    for (const auto& statement : statements) {
      kept_statement st(worker_connection, statement.first);
      bind_all(*st, statement.second);
      (*st).run();
    }
    tx.commit();
    return Nothing{};
  });
}
}  // namespace

namespace {
auto run_read(ConnectionPool& pool, std::function<void(mb::sqlite::connection&)> read) {
  return mb::async::run_on(pool.executor(), [&pool, read = std::move(read)]() {
    auto& db = pool.connection();
    transaction tx(db, transaction::kind::deferred);
    read(db);
    tx.commit();
    return Nothing{};
  });
}
}  // namespace

awaitable<void> DB::read_together(std::function<void(mb::sqlite::connection&)> read) {
  co_await run_read(conn, std::move(read));
}

awaitable<void> DB::excute_all(std::vector<std::pair<std::string, json::array>> statements) {
  for (const auto& statement : statements) check_bindable(statement.second);
  co_await run_all(conn, std::move(statements));
}

// Read on the writer: every write of this pool goes through its connection,
// whose count of changed rows then moves, and SQLite's data version of a
// connection moves with every commit of any other connection on the file.
awaitable<DB::ChangeMark> DB::change_mark() {
  co_return co_await mb::async::run_on(conn.writer_executor(), [&pool = conn]() {
    auto& db = pool.connection();
    kept_statement version(worker_connection, "pragma data_version");
    ChangeMark mark;
    mark.written_here = db.total_changes();
    if ((*version).step()) mark.data_version = (*version).column_int64(0);
    return mark;
  });
}
