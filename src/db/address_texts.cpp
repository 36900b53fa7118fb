/*
 * Builds the SQL that keeps and reads a count of titles for each account and address text; running
 * it is left to the caller. A mark in search_index_state divides the titles: the triggers from
 * schema() look after those below it, count_batch() adds those from it on, and matching() reads
 * the table together with the titles still waiting. These have to agree on the mark, or a title
 * would be counted twice or not at all.
 */
#include "db/address_texts.h"

#include <array>
#include <string_view>

#include "db/list_queries.h"

namespace address_texts {

namespace {

// The number is stored in the table and is also the first column of the look-up's rows, so
// changing it would detach the rows already stored.
struct Kind {
  int kind;
  std::string_view column;
};
constexpr std::array<Kind, 2> kKinds = {{{0, "from"}, {1, "to"}}};

// "from the state row s where <row> is a counted title".
std::string if_counted(std::string_view row) {
  // With the mark at 101, a change to title 100 is counted and one to title 101 is left for
  // count_batch().
  return " from search_index_state s where s.\"table_name\" = '" + std::string(kTable) + "' and " + std::string(row) +
         ".\"id\" < s.\"indexed_below\"";
}

// The statement that counts one kind of text of `row` (a trigger's "new").
// The select's "where" also keeps "on conflict" from reading as a join's.
std::string counted(const Kind& k, std::string_view row) {
  const std::string r(row);
  return "insert into " + std::string(kTable) + " select " + std::to_string(k.kind) + ", " + r + ".\"mail_uid_id\", " +
         r + ".\"" + std::string(k.column) + "\", 1" + if_counted(row) +
         " on conflict do update set \"titles\" = \"titles\" + 1;";
}

// The first statement takes one title off and the second removes a row with none left: a count of
// 2 becomes 1 and stays, a count of 1 becomes 0 and goes.
std::string uncounted(const Kind& k, std::string_view row) {
  const std::string r(row);
  const std::string which = " where \"kind\" = " + std::to_string(k.kind) + " and \"account\" = " + r +
                            ".\"mail_uid_id\" and \"text\" = " + r + ".\"" + std::string(k.column) +
                            "\" and exists (select 1" + if_counted(row) + ")";
  return "update " + std::string(kTable) + " set \"titles\" = \"titles\" - 1" + which + "; delete from " +
         std::string(kTable) + which + " and \"titles\" <= 0;";
}

std::string each_kind(std::string (*step)(const Kind&, std::string_view), std::string_view row) {
  std::string out;
  for (const Kind& k : kKinds) out.append(" ").append(step(k, row));
  return out;
}

}  // namespace

// The mark starts at 1, so titles with ids from 1 on wait for count_batch(). The update trigger
// takes the old row off before adding the new one, each judged by its own id.
std::vector<std::string> schema() {
  const std::string table(kTable);
  return {
      // "text" has no declared type, so each value keeps the very type and
      // bytes it has in the title (a blob stays apart from the text of the
      // same bytes, as the titles' grouping keeps it).
      "create table if not exists " + table + " (\"kind\" integer not null, \"account\" integer not null, "
          "\"text\" not null, \"titles\" integer not null, primary key (\"kind\", \"account\", \"text\")) without rowid",
      "insert or ignore into search_index_state (\"table_name\", \"indexed_below\") values ('" + table + "', 1)",
      "create trigger if not exists " + table + "_insert after insert on mail_title begin" + each_kind(counted, "new") +
          " end",
      "create trigger if not exists " + table + "_delete after delete on mail_title begin" + each_kind(uncounted, "old") +
          " end",
      "create trigger if not exists " + table + "_update after update of \"id\", \"mail_uid_id\", \"from\", \"to\" on "
          "mail_title begin" + each_kind(uncounted, "old") + each_kind(counted, "new") + " end",
  };
}

// The batch is a range of ids, not a number of titles: mark 1 and size 500 cover ids 1 to 500,
// gaps included. Three titles of an account with the same text become one row with 3, added to a
// count already there. The mark is not moved here, so a second run before it moves would count the
// batch twice.
std::string count_batch() {
  const std::string table(kTable);
  const std::string tail = " from search_index_state s cross join mail_title r where s.\"table_name\" = '" + table +
                           "' and r.\"id\" >= s.\"indexed_below\" and r.\"id\" < s.\"indexed_below\" + ?1";
  std::string rows;
  for (const Kind& k : kKinds) {
    if (!rows.empty()) rows += " union all ";
    rows += "select " + std::to_string(k.kind) + " as k, r.\"mail_uid_id\" as a, r.\"" + std::string(k.column) + "\" as x" + tail;
  }
  return "insert into " + table + " select k, a, x, count(*) from (" + rows +
         ") where true group by k, a, x on conflict do update set \"titles\" = \"titles\" + excluded.\"titles\"";
}

std::string available_sql() {
  return "select count(*) from search_index_state where \"table_name\" = '" + std::string(kTable) +
         "' and exists (select 1 from sqlite_master where \"type\" = 'table' and \"name\" = '" + std::string(kTable) + "')";
}

// The plus sign before "mail_uid_id" keeps SQLite from using an index on it, which leaves the id
// range to narrow the search. Grouping by x merges a text found both in the table and among the
// waiting titles, or under several accounts.
std::string matching(std::size_t account_count) {
  const std::string table(kTable);
  const std::string accounts = "(" + list_queries::placeholders(account_count) + ")";
  // The titles not yet counted, read as the look-up did before the table.
  std::string sql = "with waiting as materialized (select \"from\", \"to\" from mail_title where \"id\" >= (select "
                    "\"indexed_below\" from search_index_state where \"table_name\" = '" + table +
                    "') and +\"mail_uid_id\" in " + accounts + ") ";
  bool first = true;
  for (const Kind& k : kKinds) {
    if (!first) sql += " union all ";
    first = false;
    const std::string kind = std::to_string(k.kind);
    sql += "select " + kind + ", x from (select \"text\" as x from " + table + " where \"kind\" = " + kind +
           " and \"account\" in " + accounts + " and \"text\" like ? escape '\\' union all select \"" +
           std::string(k.column) + "\" from waiting where \"" + std::string(k.column) + "\" like ? escape '\\') group by x";
  }
  return sql + " order by 1, 2";
}

// Follows the order of the placeholders in matching() and has to change with it. Two accounts give
// 2 ids for the waiting titles, then 2 ids and 2 patterns for each kind, 10 values in all.
boost::json::array matching_values(const boost::json::array& accounts, std::string_view pattern) {
  boost::json::array values = accounts;
  for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
    for (const boost::json::value& id : accounts) values.push_back(id);
    values.emplace_back(boost::json::string(pattern));
    values.emplace_back(boost::json::string(pattern));
  }
  return values;
}

}  // namespace address_texts
