/*
 * Lets a test fill a store through its own connection and then ask the service about it. Ids tie
 * the rows together: account() returns the id that box() and title() need, and title() the one
 * that content() needs, so rows are written in that order. All four go through insert(), which
 * binds JSON values by their kind. title_record() reads a title back to build expected replies,
 * and call() fetches the actual ones.
 */
#pragma once
// Writes rows straight into the real store file of a running service, as the
// synchronisation routes would have left them, so the listing routes can be
// asked about them over HTTP.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/service.h"
#include "sqlite/sqlite.h"

namespace listing_test {

namespace json = boost::json;

// Tests fill this by position, so the member order matters: "to" comes before "from", and swapping
// the two would still compile.
struct Title {
  std::string box;
  int64_t uuid = 0;
  std::string subject;
  std::string to;
  std::string from;
  // A JSON value so that it can be null, which is stored as SQL NULL.
  json::value gm_time = nullptr;
  // The id of a mail_account row, stored as mail_uid_id; not the user's id.
  int64_t account = 1;
};

// No transaction is opened, so each row is committed as soon as its insert has run and the service
// can see it at once.
class StoreWriter {
 public:
  explicit StoreWriter(const std::string& path) : db_(path, mb::sqlite::open_mode::read_write, 5000) {}

  // The message id is made from the UID, 12 giving <12@test>, so titles with equal UIDs share it.
  // "cc" and "bcc" are left to the column defaults.
  int64_t title(const Title& t) {
    return insert(
        "insert into mail_title (\"msg_id\", \"uuid\", \"mail_box\", \"subject\", \"to\", \"from\", \"date\", "
        "\"gm_time\", \"tag\", \"mail_uid_id\") values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {json::string("<" + std::to_string(t.uuid) + "@test>"), t.uuid, json::string(t.box), json::string(t.subject),
         json::string(t.to), json::string(t.from), "Mon, 1 Jun 2020 14:55:06 +0800", t.gm_time, "[\"\\\\Seen\"]",
         t.account});
  }

  // Repeated calls for one title add further content rows; none is replaced.
  int64_t content(int64_t title_id, json::value plain, json::value html, std::string attachments = "[]") {
    return insert(
        "insert into mail_content (\"content\", \"title_id\", \"plain\", \"html\", \"attachments\") "
        "values ('', ?, ?, ?, ?)",
        {title_id, std::move(plain), std::move(html), json::string(attachments)});
  }

  int64_t account(int64_t user, std::string name, std::string setting_host = "qq.com") {
    return insert(
        "insert into mail_account (\"mail_user_id\", \"mail_account_name\", \"mail_account_psd\", "
        "\"mail_setting_host\") values (?, ?, 'secret', ?)",
        {user, json::string(name), json::string(setting_host)});
  }

  // The name is stored as both mail_box_en and mail_box_cn, and adding it twice makes two rows.
  int64_t box(int64_t account, std::string en) {
    return insert(
        "insert into mail_box (\"mail_count\", \"account_id\", \"mail_box_en\", \"mail_box_cn\") values (0, ?, ?, ?)",
        {account, json::string(en), json::string(en)});
  }

  // The title as the store hands it out (a title record).
  json::object title_record(int64_t id) {
    // The columns have to stay in the order of kKeys, as values and keys are paired by index.
    auto st = db_.prepare(
        "select \"id\", \"msg_id\", \"uuid\", \"mail_box\", \"subject\", \"to\", \"cc\", \"bcc\", \"from\", "
        "\"date\", \"gm_time\", \"tag\", \"mail_uid_id\" from mail_title where \"id\" = ?");
    st.bind_int64(1, id);
    static constexpr const char* kKeys[] = {"id",   "msg_id", "uuid",    "mail_box", "subject", "to",         "cc",
                                           "bcc",  "from",   "date",    "gm_time",  "tag",     "mail_uid_id"};
    json::object record;
    // An unknown id gives an empty object.
    if (!st.step()) return record;
    for (int i = 0; i < 13; ++i) {
      // Goes by the type of the stored value, so NULL stays null and an empty text stays "".
      switch (st.type(i)) {
        case mb::sqlite::column_type::integer: record[kKeys[i]] = st.column_int64(i); break;
        case mb::sqlite::column_type::null: record[kKeys[i]] = nullptr; break;
        default: record[kKeys[i]] = st.column_text(i); break;
      }
    }
    return record;
  }

 private:
  // Values must be null, int64 or string and stand in the order of the placeholders, which SQLite
  // numbers from 1. An unsigned value would fail is_int64() and be taken for a string.
  int64_t insert(std::string_view sql, const json::array& values) {
    auto st = db_.prepare(sql);
    int index = 1;
    for (const json::value& v : values) {
      if (v.is_null()) st.bind_null(index);
      else if (v.is_int64()) st.bind_int64(index, v.get_int64());
      else st.bind_text(index, v.as_string());
      ++index;
    }
    st.run();
    return db_.last_insert_rowid();
  }

  mb::sqlite::connection db_;
};

// The reply of one route, as JSON.
inline json::value call(const mb_test::Service& svc, std::string_view path, const mb_test::Fields& form) {
  return svc.post(path, form).json();
}

inline int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace listing_test
