#include "db/create_db.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "db/fields.h"
#include "db/folder_validity.h"
#include "db/journal.h"
#include "db/search_index.h"
#include "log/log.h"
#include "platform/utf8_path.h"
#include "sqlite/sqlite.h"

namespace fs = std::filesystem;

namespace {

// Creation happens once, alone, before the service listens; a lock met here
// is someone else's and five seconds is as long as anything waits for one.
constexpr int kBusyTimeoutMs = 5000;

struct DefaultSetting {
  std::string_view host;
  std::string_view imap_host;
  std::string_view smtp_host;
};

// The domains users of this service meet most, Chinese providers first. Row 5
// shares row 4's servers; rows 10 to 13 are one provider's family served by
// row 11's hosts.
constexpr std::array<DefaultSetting, 18> kDefaultSettings = {{
    {"qq.com", "imap.qq.com", "smtp.qq.com"},
    {"163.com", "imap.163.com", "smtp.163.com"},
    {"126.com", "imap.126.com", "smtp.126.com"},
    {"sina.com", "imap.sina.com", "smtp.sina.com"},
    {"sina.cn", "imap.sina.com", "smtp.sina.com"},
    {"sohu.com", "imap.sohu.com", "smtp.sohu.com"},
    {"yeah.net", "imap.yeah.net", "smtp.yeah.net"},
    {"139.com", "imap.139.com", "smtp.139.com"},
    {"aliyun.com", "imap.aliyun.com", "smtp.aliyun.com"},
    {"hotmail.com", "imap-mail.outlook.com", "smtp-mail.outlook.com"},
    {"outlook.com", "imap-mail.outlook.com", "smtp-mail.outlook.com"},
    {"live.com", "imap-mail.outlook.com", "smtp-mail.outlook.com"},
    {"msn.com", "imap-mail.outlook.com", "smtp-mail.outlook.com"},
    {"gmail.com", "imap.gmail.com", "smtp.gmail.com"},
    {"yahoo.com", "imap.mail.yahoo.com", "smtp.mail.yahoo.com"},
    {"aol.com", "imap.aol.com", "smtp.aol.com"},
    {"gmx.com", "imap.gmx.com", "smtp.gmx.com"},
    {"zoho.com", "imap.zoho.com", "smtp.zoho.com"},
}};

std::string create_table_sql(std::string_view table) {
  std::string columns;
  for (const Field& f : fields(table)) {
    if (!columns.empty()) columns += ", ";
    columns += "\"";
    columns += f.name;
    columns += "\" ";
    columns += f.type;
  }
  return "create table " + std::string(table) + " (" + columns + ");";
}

// Splits the ";"-separated default inserts so each runs and commits alone.
std::vector<std::string> split_statements(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void create_store(const std::string& path) {
  try {
    mb::sqlite::connection db(path, mb::sqlite::open_mode::create, kBusyTimeoutMs);
    // Outside a transaction each statement commits by itself: one commit per
    // table and per default row.
    for (std::string_view table : table_list) db.exec(create_table_sql(table));
    for (const std::string& insert : split_statements(get_default_setting_sql())) db.exec(insert);
    db.close();
  } catch (...) {
    // A half-made store would be taken for a whole one at the next start;
    // without it the next start simply tries again.
    std::error_code ignored;
    fs::remove(mb::platform::utf8_path(path), ignored);
    throw;
  }
}

// Older folder rows that the new table cannot hold: no account with the same
// name and user, or no message count.
constexpr std::string_view kOrphanBoxesSql =
    "select b.\"id\", b.\"mail_account_name\", b.\"mail_box_en\" from mail_box b "
    "left outer join box_exists e on e.\"box_id\" = b.\"id\" "
    "left outer join mail_account a on a.\"mail_account_name\" = b.\"mail_account_name\" "
    "and a.\"mail_user_id\" = b.\"mail_user_id\" "
    "where a.\"id\" is null or e.\"mail_exists\" is null order by b.\"id\"";

constexpr std::string_view kCreateBoxTempSql =
    "create table mail_box_temp (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "\"mail_count\" integer NOT NULL, \"account_id\" integer NOT NULL, "
    "\"mail_box_en\" varchar(255) NOT NULL, \"mail_box_cn\" varchar(255) NOT NULL, "
    "\"update_time\" integer  NOT NULL DEFAULT 0);";

constexpr std::string_view kFillBoxTempSql =
    "insert into mail_box_temp (\"mail_count\", \"account_id\", \"mail_box_en\", \"mail_box_cn\") "
    "select e.\"mail_exists\", a.\"id\", b.\"mail_box_en\", b.\"mail_box_cn\" from mail_box b "
    "left outer join box_exists e on e.\"box_id\" = b.\"id\" "
    "left outer join mail_account a on a.\"mail_account_name\" = b.\"mail_account_name\" "
    "and a.\"mail_user_id\" = b.\"mail_user_id\" "
    "where a.\"id\" is not null and e.\"mail_exists\" is not null order by b.\"id\"";

std::string text_or_null(const mb::sqlite::statement& st, int column) {
  if (st.type(column) == mb::sqlite::column_type::null) return "null";
  return std::string(st.column_text(column));
}

void log_orphan_boxes(mb::sqlite::connection& db) {
  auto st = db.prepare(kOrphanBoxesSql);
  while (st.step()) {
    mb::log::error("skip mail box without account or count: id " + text_or_null(st, 0) + ", account " +
                   text_or_null(st, 1) + ", box " + text_or_null(st, 2));
  }
}

// The lookups that would otherwise scan a store of 100,000 titles: a folder's
// titles by UID (local list pages, the header sync's newest-title and
// duplicate tests, per-folder searches), an account's titles by date (the CRM
// look-up), a title's contents (every join and content look-up), and an
// account's titles by UID across folders (the body batch's search). An index
// changes no row and no reply; listings in store order say "order by id".
constexpr std::string_view kIndexSql[] = {
    "create index if not exists mail_title_box_uuid on mail_title (\"mail_uid_id\", \"mail_box\", \"uuid\")",
    "create index if not exists mail_title_account_time on mail_title (\"mail_uid_id\", \"gm_time\")",
    "create index if not exists mail_content_title on mail_content (\"title_id\")",
    "create index if not exists mail_title_account_uuid on mail_title (\"mail_uid_id\", \"uuid\")",
};

}  // namespace

void create_indexes(const std::string& path) {
  try {
    mb::sqlite::connection db(path, mb::sqlite::open_mode::read_write, kBusyTimeoutMs);
    for (std::string_view sql : kIndexSql) db.exec(std::string(sql));
    db.close();
  } catch (const std::exception& failure) {
    // Without them every route still answers, only slower; not worth refusing to start.
    mb::log::error(std::string("create index failed: ") + failure.what());
  }
}

namespace {

// The last step of every start: the journal mode, the table of folders'
// UIDVALIDITY (created where it is missing), the word indexes, then the
// lookup indexes.
void prepare_store(const std::string& path) {
  {
    mb::sqlite::connection db(path, mb::sqlite::open_mode::read_write, kBusyTimeoutMs);
    use_write_ahead_log(db);
    db.exec(std::string(folder_validity_table_sql));
    try {
      search_index::create(db);
    } catch (const std::exception& failure) {
      // Searches scan without it, as they did before it existed.
      mb::log::error(std::string("create search index failed: ") + failure.what());
    }
    db.close();
  }
  create_indexes(path);
}

}  // namespace

std::string get_default_setting_sql() {
  std::string sql;
  int id = 1;
  for (const DefaultSetting& s : kDefaultSettings) {
    if (!sql.empty()) sql += ";";
    // Fixed text from the table above; nothing here comes from outside.
    sql += "insert into mail_setting (\"id\", \"host\", \"host_type\", \"type\", \"imap_server_host\", "
           "\"imap_server_port\", \"smtp_server_host\", \"smtp_server_port\", "
           "\"enable_smtp_server_ssl\", \"enable_starttls\", \"exchange_server\") values (" +
           std::to_string(id++) + ", '" + std::string(s.host) + "', 0, 'imap4', '" +
           std::string(s.imap_host) + "', 143, '" + std::string(s.smtp_host) + "', 25, 1, 0, 0)";
  }
  return sql;
}

void update_db(const std::string& new_path, const std::string& old_path) {
  {
    mb::sqlite::connection db(old_path, mb::sqlite::open_mode::read_write, kBusyTimeoutMs);
    mb::sqlite::transaction tx(db, mb::sqlite::transaction::kind::immediate);
    log_orphan_boxes(db);
    db.exec(std::string(kCreateBoxTempSql));
    db.exec(std::string(kFillBoxTempSql));
    db.exec("drop table box_exists");
    db.exec("drop table mail_box");
    db.exec("alter table mail_box_temp rename to mail_box");
    tx.commit();
    db.close();
  }
  fs::rename(mb::platform::utf8_path(old_path), mb::platform::utf8_path(new_path));
}

void create_db() {
  const std::string& path = config::db_path();
  if (fs::is_regular_file(mb::platform::utf8_path(path))) {
    mb::log::info("db exist");
    prepare_store(path);
    return;
  }
  std::string old_path = path;
  for (size_t at = old_path.find("db400"); at != std::string::npos; at = old_path.find("db400", at + 2)) {
    old_path.replace(at, 5, "db");
  }
  if (fs::is_regular_file(mb::platform::utf8_path(old_path))) {
    mb::log::info("db need update");
    update_db(path, old_path);
    prepare_store(path);
    return;
  }
  create_store(path);
  mb::log::info("db create success");
  prepare_store(path);
}
