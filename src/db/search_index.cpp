#include "db/search_index.h"

#include <exception>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "db/dao.h"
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
  // Ids per transaction of the pass over older rows: a few megabytes of
  // text, so a writer of the service waits well under a second behind one.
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

// The indexed form of each column of row `row` ("new", "old" or a table
// alias): the value with the end marker of db/search_terms.h. A null stays
// null and is not indexed; a number is indexed as the text LIKE reads.
std::string marked_values(const Indexed& t, std::string_view row) {
  std::string out;
  for (std::string_view c : t.columns) out.append(", ").append(row).append(".\"").append(c).append("\" || char(1, 1)");
  return out;
}

// Rows from progress row p that the triggers keep in step.
std::string kept_in_step(std::string_view id) {
  const std::string i(id);
  return "(" + i + " >= p.\"first_new_id\" or " + i + " < p.\"next_old_id\")";
}

std::string progress_of(const Indexed& t) {
  return "from search_index_progress p where p.\"table_name\" = '" + std::string(t.table) + "'";
}

std::string add_row(const Indexed& t, std::string_view row) {
  return "insert into " + std::string(t.index) + " (rowid" + column_list(t) + ") select " + std::string(row) +
         ".\"id\"" + marked_values(t, row) + " " + progress_of(t) + " and " + kept_in_step(std::string(row) + ".\"id\"") +
         ";";
}

// A contentless index forgets a row when told the very values it indexed.
std::string drop_row(const Indexed& t, std::string_view row) {
  return "insert into " + std::string(t.index) + " (" + std::string(t.index) + ", rowid" + column_list(t) +
         ") select 'delete', " + std::string(row) + ".\"id\"" + marked_values(t, row) + " " + progress_of(t) + " and " +
         kept_in_step(std::string(row) + ".\"id\"") + ";";
}

std::vector<std::string> schema(const Indexed& t) {
  const std::string table(t.table);
  const std::string index(t.index);
  std::string columns;
  for (std::string_view c : t.columns) columns.append("\"").append(c).append("\", ");
  std::string watched = "\"id\"";
  for (std::string_view c : t.columns) watched.append(", \"").append(c).append("\"");
  return {
      // detail=none: rows only, no positions (the LIKE test does the rest),
      // which keeps the index near the size of the text it covers.
      "create virtual table if not exists " + index + " using fts5(" + columns +
          "tokenize = 'trigram case_sensitive 0', detail = none, content = '', columnsize = 0)",
      "create virtual table if not exists " + index + "_terms using fts5vocab(" + index + ", instance)",
      // The rows already there wait for the pass; rows from now on are the triggers'.
      "insert or ignore into search_index_progress (\"table_name\", \"first_new_id\", \"next_old_id\") "
      "values ('" + table + "', (select ifnull(max(\"id\"), 0) + 1 from " + table + "), 1)",
      "create trigger if not exists " + index + "_insert after insert on " + table + " begin " + add_row(t, "new") +
          " end",
      "create trigger if not exists " + index + "_delete after delete on " + table + " begin " + drop_row(t, "old") +
          " end",
      "create trigger if not exists " + index + "_update after update of " + watched + " on " + table + " begin " +
          drop_row(t, "old") + " " + add_row(t, "new") + " end",
  };
}

constexpr std::string_view kProgressTableSql =
    "create table if not exists search_index_progress (\"table_name\" text not null primary key, "
    "\"first_new_id\" integer not null, \"next_old_id\" integer not null)";

constexpr std::string_view kReadySql =
    "select \"next_old_id\" >= \"first_new_id\" from search_index_progress where \"table_name\" = ?";

// One batch of older rows: index them and move the mark past them, in one
// transaction. Values: the batch size, twice.
std::vector<std::pair<std::string, json::array>> older_batch(const Indexed& t) {
  const std::string index(t.index);
  std::string values;
  for (std::string_view c : t.columns) values.append(", r.\"").append(c).append("\" || char(1, 1)");
  std::string insert = "insert into " + index + " (rowid" + column_list(t) + ") select r.\"id\"" + values +
                       " from search_index_progress p cross join " + std::string(t.table) +
                       " r where p.\"table_name\" = '" + std::string(t.table) +
                       "' and r.\"id\" >= p.\"next_old_id\" and r.\"id\" < min(p.\"first_new_id\", p.\"next_old_id\" + ?)";
  std::string advance =
      "update search_index_progress set \"next_old_id\" = min(\"first_new_id\", \"next_old_id\" + ?) "
      "where \"table_name\" = '" + std::string(t.table) + "'";
  std::vector<std::pair<std::string, json::array>> statements;
  statements.emplace_back(std::move(insert), json::array{t.batch});
  statements.emplace_back(std::move(advance), json::array{t.batch});
  return statements;
}

}  // namespace

void create(mb::sqlite::connection& db) {
  mb::sqlite::transaction tx(db, mb::sqlite::transaction::kind::immediate);
  db.exec(std::string(kProgressTableSql));
  for (const Indexed& t : kIndexed) {
    for (const std::string& sql : schema(t)) db.exec(sql);
  }
  tx.commit();
}

awaitable<bool> ready(MailDao& dao, std::string_view table) {
  json::array rows;
  json::array values;
  values.emplace_back(json::string(table));
  try {
    rows = co_await dao.query_sql(std::string(kReadySql), std::move(values));
  } catch (const std::exception&) {
    // No index on this store (no table to ask): the scan answers.
    co_return false;
  }
  co_return !rows.empty() && rows.front().as_array().front() == 1;
}

awaitable<void> index_older_rows(MailDao& dao) {
  for (const Indexed& t : kIndexed) {
    try {
      bool worked = false;
      while (!co_await ready(dao, t.table)) {
        co_await dao.db.excute_all(older_batch(t));
        worked = true;
      }
      if (worked) mb::log::info("search index ready: " + std::string(t.table));
    } catch (const std::exception& failure) {
      mb::log::error("search index of " + std::string(t.table) + " stopped: " + failure.what());
    }
  }
}

}  // namespace search_index
