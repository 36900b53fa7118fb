#include "db/search_index.h"

#include <chrono>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include "db/address_texts.h"
#include "db/dao.h"
#include "db/page_marks.h"
#include "db/search_directory.h"
#include "log/log.h"
#include "sqlite/sqlite.h"

namespace json = boost::json;
using boost::asio::awaitable;

namespace search_index {

namespace {

struct Indexed {
  std::string_view table;
  std::string_view index;
  std::vector<std::string_view> columns;
  // Ids per transaction of the tail's indexing: a few megabytes of text at
  // most, so a writer waits well under a second behind one.
  int batch;
};

const Indexed kIndexed[] = {
    {kTitles, "mail_title_search", {"subject", "from", "to"}, 5000},
    {kContents, "mail_content_search", {"plain", "attachments"}, 500},
};

std::string column_list(const Indexed& t) {
  std::string out;
  for (std::string_view c : t.columns) out.append(", \"").append(c).append("\"");
  return out;
}

// The indexed form of column `column` of row `row` ("new", "old" or an
// alias): the text LIKE reads, with the end marker of db/search_terms.h. LIKE
// reads a value as text up to its first NUL, and so does the tokenizer; the
// marker goes right after that text, or the last characters before a NUL
// would start no trigram. A null stays null and is not indexed; a number is
// indexed as the text LIKE reads.
std::string indexed_form(std::string_view row, std::string_view column) {
  const std::string text = "cast(" + std::string(row) + ".\"" + std::string(column) + "\" as text)";
  return "substr(" + text + ", 1, length(" + text + ")) || char(1, 1)";
}

// The form stores indexed before the one above: the marker after the whole
// value, which the tokenizer never reached in a value holding a NUL.
std::string earlier_form(std::string_view row, std::string_view column) {
  return std::string(row) + ".\"" + std::string(column) + "\" || char(1, 1)";
}

std::string marked_values(const Indexed& t, std::string_view row,
                          std::string (*form)(std::string_view, std::string_view) = indexed_form) {
  std::string out;
  for (std::string_view c : t.columns) out.append(", ").append(form(row, c));
  return out;
}

// "from the state row s where <id> is an indexed row's".
std::string if_indexed(const Indexed& t, std::string_view row) {
  return " from search_index_state s where s.\"table_name\" = '" + std::string(t.table) + "' and " + std::string(row) +
         ".\"id\" < s.\"indexed_below\";";
}

std::string add_row(const Indexed& t, std::string_view row) {
  return "insert into " + std::string(t.index) + " (rowid" + column_list(t) + ") select " + std::string(row) +
         ".\"id\"" + marked_values(t, row) + if_indexed(t, row);
}

// A contentless index forgets a row when told the very values it indexed.
std::string drop_row(const Indexed& t, std::string_view row) {
  return "insert into " + std::string(t.index) + " (" + std::string(t.index) + ", rowid" + column_list(t) +
         ") select 'delete', " + std::string(row) + ".\"id\"" + marked_values(t, row) + if_indexed(t, row);
}

std::vector<std::string> triggers(const Indexed& t) {
  const std::string table(t.table);
  const std::string index(t.index);
  std::string watched = "\"id\"";
  for (std::string_view c : t.columns) watched.append(", \"").append(c).append("\"");
  return {
      // Rows added below the mark (only ever by a writer that chooses its
      // own ids) go into the index at once; those above wait in the tail.
      "create trigger if not exists " + index + "_insert after insert on " + table + " begin " + add_row(t, "new") +
          " end",
      "create trigger if not exists " + index + "_delete after delete on " + table + " begin " + drop_row(t, "old") +
          " end",
      "create trigger if not exists " + index + "_update after update of " + watched + " on " + table + " begin " +
          drop_row(t, "old") + " " + add_row(t, "new") + " end",
  };
}

std::vector<std::string> schema(const Indexed& t) {
  const std::string table(t.table);
  const std::string index(t.index);
  std::string columns;
  for (std::string_view c : t.columns) columns.append("\"").append(c).append("\", ");
  const std::vector<std::string> made = triggers(t);
  return {
      // detail=none: rows only, no positions (the LIKE test does the rest),
      // which keeps the index below the size of the text it covers.
      "create virtual table if not exists " + index + " using fts5(" + columns +
          "tokenize = 'trigram case_sensitive 0', detail = none, content = '', columnsize = 0)",
      "create virtual table if not exists " + index + "_terms using fts5vocab(" + index + ", instance)",
      // Each term once, with the count of its rows (db/search_directory.h).
      "create virtual table if not exists " + index + "_words using fts5vocab(" + index + ", row)",
      "insert or ignore into search_index_state (\"table_name\", \"indexed_below\") values ('" + table + "', 1)",
      made[0], made[1], made[2],
  };
}

constexpr std::string_view kStateTableSql =
    "create table if not exists search_index_state (\"table_name\" text not null primary key, "
    "\"indexed_below\" integer not null)";

// A development build kept another state table and indexed new rows in
// their own transaction; its indexes start over.
const char* const kEarlierLayout[] = {
    "drop trigger if exists mail_title_search_insert",   "drop trigger if exists mail_title_search_update",
    "drop trigger if exists mail_title_search_delete",   "drop trigger if exists mail_content_search_insert",
    "drop trigger if exists mail_content_search_update", "drop trigger if exists mail_content_search_delete",
    "drop table if exists mail_title_search_terms",      "drop table if exists mail_content_search_terms",
    "drop table if exists mail_title_search",            "drop table if exists mail_content_search",
    "drop table search_index_progress",
};

// Whether `t`'s triggers still write the earlier form.
std::string earlier_form_sql(const Indexed& t) {
  return "select 1 from sqlite_master where \"type\" = 'trigger' and \"name\" = '" + std::string(t.index) +
         "_insert' and \"sql\" not like '%length(cast(%'";
}

// Only a value holding a NUL has two forms that differ: such indexed rows are
// told the earlier form to forget and given the current one, while the
// earlier triggers still stand (so that mending twice changes nothing), and
// the triggers are then made again in the current form. All in one
// transaction, so that no statement meanwhile tells the index a form it did
// not get; it reads every indexed row once.
std::vector<std::pair<std::string, json::array>> mend_earlier_form(const Indexed& t) {
  std::string holds_nul;
  for (std::string_view c : t.columns) {
    holds_nul.append(holds_nul.empty() ? "" : " or ").append("instr(r.\"").append(c).append("\", char(0)) > 0");
  }
  const std::string rows = " from search_index_state s cross join " + std::string(t.table) +
                           " r where s.\"table_name\" = '" + std::string(t.table) +
                           "' and r.\"id\" < s.\"indexed_below\" and (" + holds_nul + ") and exists (" +
                           earlier_form_sql(t) + ")";
  const std::string index(t.index);
  std::vector<std::pair<std::string, json::array>> statements;
  statements.emplace_back("insert into " + index + " (" + index + ", rowid" + column_list(t) + ") select 'delete', r.\"id\"" +
                              marked_values(t, "r", earlier_form) + rows,
                          json::array());
  statements.emplace_back("insert into " + index + " (rowid" + column_list(t) + ") select r.\"id\"" + marked_values(t, "r") + rows,
                          json::array());
  for (const char* event : {"insert", "update", "delete"})
    statements.emplace_back("drop trigger if exists " + index + "_" + event, json::array());
  for (std::string& sql : triggers(t)) statements.emplace_back(std::move(sql), json::array());
  return statements;
}

std::vector<std::string> row_index_sql() {
  return {
      "create index if not exists " + std::string(kTitleRows) + " on mail_title (\"id\", \"mail_uid_id\", \"mail_box\")",
      "create index if not exists " + std::string(kContentRows) + " on mail_content (\"id\", \"title_id\")",
  };
}

std::string available_sql() {
  return "select 1 from search_index_state where \"table_name\" = ? and (select count(*) from sqlite_master where "
         "\"type\" = 'index' and \"name\" in ('" + std::string(kTitleRows) + "', '" + std::string(kContentRows) + "')) = 2";
}

// Moves the mark of `state` (a table_name of search_index_state) past one
// batch of `rows`' tail, never past the newest row, so that later rows wait
// in the tail. Value: the batch size.
std::string advance_sql(std::string_view state, std::string_view rows) {
  return "update search_index_state set \"indexed_below\" = min(\"indexed_below\" + ?, (select ifnull(max(\"id\"), 0) + 1 from " +
         std::string(rows) + ")) where \"table_name\" = '" + std::string(state) + "'";
}

// One row: whether `rows` has nothing from the mark of `state` on.
std::string complete_sql(std::string_view state, std::string_view rows) {
  return "select s.\"indexed_below\" > (select ifnull(max(\"id\"), 0) from " + std::string(rows) +
         ") from search_index_state s where s.\"table_name\" = '" + std::string(state) + "'";
}

// One batch of the tail: index it and move the mark past it, in one
// transaction.
std::vector<std::pair<std::string, json::array>> tail_batch(const Indexed& t) {
  const std::string table(t.table);
  std::string insert = "insert into " + std::string(t.index) + " (rowid" + column_list(t) + ") select r.\"id\"" +
                       marked_values(t, "r") +
                       " from search_index_state s cross join " + table + " r where s.\"table_name\" = '" + table +
                       "' and r.\"id\" >= s.\"indexed_below\" and r.\"id\" < s.\"indexed_below\" + ?";
  std::vector<std::pair<std::string, json::array>> statements;
  statements.emplace_back(std::move(insert), json::array{t.batch});
  statements.emplace_back(advance_sql(table, table), json::array{t.batch});
  return statements;
}

// Titles per transaction of the address texts' counting.
constexpr int kAddressBatch = 5000;

std::vector<std::pair<std::string, json::array>> address_batch() {
  std::vector<std::pair<std::string, json::array>> statements;
  statements.emplace_back(address_texts::count_batch(), json::array{kAddressBatch});
  statements.emplace_back(advance_sql(address_texts::kTable, kTitles), json::array{kAddressBatch});
  return statements;
}

awaitable<bool> answers_true(MailDao& dao, std::string sql) {
  const json::array rows = co_await dao.db.query_sql(std::move(sql), json::array());
  co_return !rows.empty() && rows.front().as_array().front() == 1;
}

// Runs `batch` until `complete` finds the tail of `name` empty, giving way
// before each batch when `give_way` says so. False when it gave way with
// rows left.
awaitable<bool> work_off_tail(MailDao& dao, std::string_view name, const std::string& complete,
                              const std::function<std::vector<std::pair<std::string, json::array>>()>& batch,
                              const std::function<awaitable<bool>()>& give_way) {
  bool worked = false;
  while (!co_await answers_true(dao, complete)) {
    if (give_way) {
      const bool busy = co_await give_way();
      if (busy) co_return false;
    }
    co_await dao.db.excute_all(batch());
    worked = true;
  }
  if (worked) mb::log::info("search index ready: " + std::string(name));
  co_return true;
}

// The newest ids of both tables: they move while mail is being stored.
constexpr std::string_view kNewestSql =
    "select (select ifnull(max(\"id\"), 0) from mail_title), (select ifnull(max(\"id\"), 0) from mail_content)";

awaitable<json::array> newest_ids(MailDao& dao) {
  const json::array rows = co_await dao.db.query_sql(std::string(kNewestSql), json::array());
  co_return rows.empty() ? json::array() : rows.front().as_array();
}

// index_pending, giving way before each batch when `give_way` says so.
// False when it gave way with rows left in a tail.
awaitable<bool> index_tails(MailDao& dao, const std::function<awaitable<bool>()>& give_way) {
  for (const Indexed& t : kIndexed) {
    try {
      // Before any row goes in, as the tail's rows go in in the current form.
      const json::array earlier = co_await dao.db.query_sql(earlier_form_sql(t), json::array());
      if (!earlier.empty()) {
        if (give_way) {
          const bool busy = co_await give_way();
          if (busy) co_return false;
        }
        co_await dao.db.excute_all(mend_earlier_form(t));
        mb::log::info("search index mended: " + std::string(t.table));
      }
      // Built outside the co_await (async/co_await_temporaries.h).
      const std::string complete = complete_sql(t.table, t.table);
      const std::function<std::vector<std::pair<std::string, json::array>>()> batch = [&t] { return tail_batch(t); };
      if (!co_await work_off_tail(dao, t.table, complete, batch, give_way)) co_return false;
    } catch (const std::exception& failure) {
      mb::log::error("search index of " + std::string(t.table) + " stopped: " + failure.what());
    }
  }
  try {
    const std::string complete = complete_sql(address_texts::kTable, kTitles);
    const std::function<std::vector<std::pair<std::string, json::array>>()> batch = address_batch;
    if (!co_await work_off_tail(dao, address_texts::kTable, complete, batch, give_way)) co_return false;
  } catch (const std::exception& failure) {
    mb::log::error("search index of " + std::string(address_texts::kTable) + " stopped: " + failure.what());
  }
  co_return true;
}

}  // namespace

void create(mb::sqlite::connection& db) {
  mb::sqlite::transaction tx(db, mb::sqlite::transaction::kind::immediate);
  bool earlier_layout = false;
  {
    // Finished before anything is dropped: a table cannot go while a
    // statement is still reading.
    auto earlier = db.prepare("select count(*) from sqlite_master where \"name\" = 'search_index_progress'");
    earlier_layout = earlier.step() && earlier.column_int64(0) > 0;
  }
  if (earlier_layout) {
    for (const char* sql : kEarlierLayout) db.exec(sql);
  }
  db.exec(std::string(kStateTableSql));
  for (const Indexed& t : kIndexed) {
    for (const std::string& sql : schema(t)) db.exec(sql);
  }
  for (const std::string& sql : row_index_sql()) db.exec(sql);
  for (const std::string& sql : search_directory::schema()) db.exec(sql);
  for (const std::string& sql : address_texts::schema()) db.exec(sql);
  tx.commit();
}

awaitable<bool> available(MailDao& dao, std::string_view table) {
  json::array rows;
  json::array values;
  values.emplace_back(json::string(table));
  try {
    rows = co_await dao.db.query_sql(available_sql(), std::move(values));
  } catch (const std::exception&) {
    // No state table: no index on this store.
    co_return false;
  }
  co_return !rows.empty();
}

awaitable<bool> counts_address_texts(MailDao& dao) {
  if (!dao.address_texts_counted) {
    try {
      dao.address_texts_counted = co_await answers_true(dao, address_texts::available_sql());
    } catch (const std::exception&) {
      // No state table: nothing of the search's on this store.
      dao.address_texts_counted = false;
    }
  }
  co_return *dao.address_texts_counted;
}

awaitable<bool> complete(MailDao& dao, std::string_view table) {
  for (const Indexed& t : kIndexed) {
    if (t.table != table) continue;
    std::string sql = complete_sql(t.table, t.table);
    co_return co_await answers_true(dao, std::move(sql));
  }
  co_return false;
}

awaitable<void> index_pending(MailDao& dao) { co_await index_tails(dao, {}); }

awaitable<void> keep_indexing(MailDao& dao) {
  if (!co_await available(dao, kTitles)) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Polled each second for the life of the service, so by a mark that runs
  // nothing a log shows; the tails are looked at only after the store has
  // changed and then been left alone for a second.
  DB::ChangeMark seen;
  bool changed = true;
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    try {
      const DB::ChangeMark now = co_await dao.db.change_mark();
      if (now != seen) {
        seen = now;
        changed = true;
        continue;
      }
      if (!changed) continue;
      // Mail that starts arriving again takes the store back at once.
      const json::array newest = co_await newest_ids(dao);
      const bool done = co_await index_tails(dao, [&dao, &newest]() -> awaitable<bool> {
        co_return co_await newest_ids(dao) != newest;
      });
      // The indexing's own writes are no change to wait out.
      seen = co_await dao.db.change_mark();
      changed = !done;
      // Searches use the directory, and deep pages the marks: while they
      // are asked, have them right for the next question. One not asked
      // since it was read waits for its next question, which the statements
      // answer while it is read: an idle service reads neither after every
      // change (at a million titles, 0.4 s).
      if (done && dao.search_directory.asked) co_await memory_copy::refresh(dao.db, dao.search_directory);
      if (done && dao.page_marks.asked) co_await memory_copy::refresh(dao.db, dao.page_marks);
    } catch (const std::exception& failure) {
      mb::log::error(std::string("search index: ") + failure.what());
    }
  }
}

}  // namespace search_index
