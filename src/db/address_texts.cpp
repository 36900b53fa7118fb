#include "db/address_texts.h"

#include <array>
#include <string_view>

#include "db/list_queries.h"
#include "sqlite/sqlite.h"

namespace address_texts {

namespace {

// "kind": 0 for "from", 1 for "to". "text" has no declared type, so each
// value keeps the very type and bytes it has in the title (a blob stays apart
// from the text of the same bytes, as the titles' grouping keeps it).
constexpr std::string_view kTableSql =
    "create table search_address_texts (\"kind\" integer not null, \"account\" integer not null, "
    "\"text\" not null, \"titles\" integer not null, primary key (\"kind\", \"account\", \"text\")) without rowid";

struct Kind {
  int kind;
  std::string_view column;
};
constexpr std::array<Kind, 2> kKinds = {{{0, "from"}, {1, "to"}}};

std::string counted(const Kind& k, std::string_view row) {
  const std::string r(row);
  return "insert into search_address_texts values (" + std::to_string(k.kind) + ", " + r + ".\"mail_uid_id\", " + r +
         ".\"" + std::string(k.column) + "\", 1) on conflict do update set \"titles\" = \"titles\" + 1;";
}

std::string uncounted(const Kind& k, std::string_view row) {
  const std::string r(row);
  const std::string which = " where \"kind\" = " + std::to_string(k.kind) + " and \"account\" = " + r +
                            ".\"mail_uid_id\" and \"text\" = " + r + ".\"" + std::string(k.column) + "\"";
  return "update search_address_texts set \"titles\" = \"titles\" - 1" + which + "; delete from search_address_texts" +
         which + " and \"titles\" <= 0;";
}

std::string each_kind(std::string (*step)(const Kind&, std::string_view), std::string_view row) {
  std::string out;
  for (const Kind& k : kKinds) out.append(" ").append(step(k, row));
  return out;
}

}  // namespace

void create(mb::sqlite::connection& db) {
  mb::sqlite::transaction tx(db, mb::sqlite::transaction::kind::immediate);
  bool exists = false;
  {
    auto st = db.prepare("select count(*) from sqlite_master where \"name\" = 'search_address_texts'");
    exists = st.step() && st.column_int64(0) > 0;
  }
  if (!exists) {
    db.exec(std::string(kTableSql));
    for (const Kind& k : kKinds) {
      db.exec("insert into search_address_texts select " + std::to_string(k.kind) + ", \"mail_uid_id\", \"" +
              std::string(k.column) + "\", count(*) from mail_title group by 2, 3");
    }
  }
  db.exec("create trigger if not exists search_address_texts_insert after insert on mail_title begin" +
          each_kind(counted, "new") + " end");
  db.exec("create trigger if not exists search_address_texts_delete after delete on mail_title begin" +
          each_kind(uncounted, "old") + " end");
  db.exec("create trigger if not exists search_address_texts_update after update of \"mail_uid_id\", \"from\", \"to\" "
          "on mail_title begin" + each_kind(uncounted, "old") + each_kind(counted, "new") + " end");
  tx.commit();
}

std::string available_sql() {
  return "select count(*) from sqlite_master where \"type\" = 'table' and \"name\" = 'search_address_texts'";
}

std::string matching(std::size_t account_count) {
  std::string sql;
  for (const Kind& k : kKinds) {
    if (!sql.empty()) sql += " union all ";
    sql += "select " + std::to_string(k.kind) + ", \"text\" from search_address_texts where \"kind\" = " +
           std::to_string(k.kind) + " and \"account\" in (" + list_queries::placeholders(account_count) +
           ") and \"text\" like ? escape '\\' group by \"text\"";
  }
  return sql + " order by 1, 2";
}

}  // namespace address_texts
