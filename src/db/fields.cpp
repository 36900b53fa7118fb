/*
 * Keeps the column lists of the store's tables as compile-time arrays and answers two lookups over
 * them. Both walk table_list for an exact, case-sensitive match and use the index found to pick
 * the column list from all_fields, so the two arrays must stay in step. The lookups differ on an
 * unknown table: fields() throws, has_field() answers false. Nothing here changes at run time, so
 * calls from several threads need no lock.
 */
#include "db/fields.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// SQLite derives each column's affinity from these texts, so they stay
// exactly as they are: `buffer` gives plain/html numeric affinity and `int`
// gives gm_time integer affinity; the two blanks in update_time's type are
// part of the text.
constexpr Field mail_setting[] = {
    {"id", "integer not null primary key autoincrement"},
    {"host", "varchar(255) not null"},
    {"host_type", "integer default 0"},
    {"type", "varchar(16) not null default \"imap4\""},
    {"imap_server_host", "varchar(255) not null"},
    {"imap_server_port", "integer not null default 993"},
    {"smtp_server_host", "varchar(255) not null"},
    {"smtp_server_port", "integer not null default 465"},
    {"enable_smtp_server_ssl", "integer default 1"},
    {"enable_starttls", "integer default 0"},
    {"exchange_server", "integer default 0"},
};

constexpr Field mail_account[] = {
    {"id", "integer not null primary key autoincrement"},
    {"mail_user_id", "integer not null"},
    {"mail_account_name", "varchar(255) not null"},
    {"mail_account_psd", "varchar(255) not null"},
    {"status", "integer default 0"},
    {"mail_setting_host", "varchar(255) not null"},
};

// An insert must give every column without a default, except id; update_time may be left out and
// is then 0.
constexpr Field mail_box[] = {
    {"id", "integer not null primary key autoincrement"},
    {"mail_count", "integer not null"},
    {"account_id", "integer not null"},
    {"mail_box_en", "varchar(255) not null"},
    {"mail_box_cn", "varchar(255) not null"},
    {"update_time", "integer  NOT NULL DEFAULT 0"},
};

// "to" and "from" are SQL keywords, so statements must quote them. SQLite does not enforce the
// varchar lengths: a 300-character subject is stored whole.
constexpr Field mail_title[] = {
    {"id", "integer not null primary key autoincrement"},
    {"msg_id", "varchar(512) not null"},
    {"uuid", "integer not null"},
    {"mail_box", "varchar(128) not null"},
    {"subject", "varchar(255) not null"},
    {"to", "varchar(255) not null"},
    {"cc", "varchar(255)"},
    {"bcc", "varchar(255)"},
    {"from", "varchar(255) not null"},
    {"date", "varchar(255) not null"},
    {"gm_time", "int"},
    {"tag", "varchar(255)"},
    {"mail_uid_id", "integer not null references \"mail_account\" (\"id\")"},
};

// Numeric affinity turns number-like text into a number: a plain body bound as the text "12" is
// stored as the integer 12, while a blob stays as it is.
constexpr Field mail_content[] = {
    {"id", "integer not null primary key autoincrement"},
    {"content", "text"},
    {"title_id", "integer not null references \"mail_title\" (\"id\")"},
    {"plain", "buffer"},
    {"html", "buffer"},
    {"attachments", "text"},
};

// Same order as table_list: index 3 is mail_title in both. A swapped or missing entry would still
// compile and give a table the wrong columns or none.
constexpr std::array<std::span<const Field>, table_list.size()> all_fields = {
    mail_setting, mail_account, mail_box, mail_title, mail_content};

}  // namespace

// The span views static arrays, so callers may keep it.
std::span<const Field> fields(std::string_view table) {
  for (size_t i = 0; i < table_list.size(); ++i) {
    if (table_list[i] == table) return all_fields[i];
  }
  throw std::invalid_argument("no such table: " + std::string(table));
}

// "ID" is not found here although SQLite itself ignores case in column names.
bool has_field(std::string_view table, std::string_view column) {
  for (size_t i = 0; i < table_list.size(); ++i) {
    if (table_list[i] != table) continue;
    return std::ranges::any_of(all_fields[i], [&](const Field& f) { return f.name == column; });
  }
  return false;
}
