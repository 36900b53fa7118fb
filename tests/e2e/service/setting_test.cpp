// The mail-server setting routes and the store they work on, through the
// real binary.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "harness/service.h"
#include "harness/store_file.h"

namespace {

using boost::json::value;
using mb_test::Service;

// The order matters: stored_setting pairs these names with the values of "select *" by position,
// and GetSetting expects the keys of a reply in the same order. A column added to or moved in
// mail_setting has to be changed here too.
const std::vector<std::string> kSettingKeys = {
    "id", "host", "host_type", "type", "imap_server_host", "imap_server_port", "smtp_server_host",
    "smtp_server_port", "enable_smtp_server_ssl", "enable_starttls", "exchange_server"};

// Boost.JSON objects iterate in insertion order, so for a parsed reply this is the order of the
// keys in its text.
std::vector<std::string> keys_of(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// The stored row of `host`, as a record keyed in column order.
value stored_setting(const Service& svc, const std::string& host) {
  // Hosts in these tests are fixed texts of the test itself.
  const auto rows = mb_test::store_rows(svc.db_path(), "select * from mail_setting where host = '" + host + "'");
  // Null stands for "no such host". Tests that go on to read fields therefore check is_object()
  // first.
  if (rows.empty()) return nullptr;
  boost::json::object record;
  for (size_t i = 0; i < kSettingKeys.size(); ++i) record[kSettingKeys[i]] = rows[0].as_array()[i];
  return record;
}

// Reads the store file itself rather than asking the service, so a reply that claims a change
// cannot hide that none was made.
int64_t setting_count(const Service& svc) {
  return mb_test::store_value(svc.db_path(), "select count(*) from mail_setting").as_int64();
}

// Meant for comparing parsed replies. Equality of JSON objects ignores the order of keys, so tests
// that care about order or spacing compare the body text instead.
value envelope(int status, value errmsg, value data) {
  return boost::json::object{{"status", status}, {"errmsg", std::move(errmsg)}, {"data", std::move(data)}};
}

TEST(Store, CreatedOnFirstStartAndKeptOnTheNext) {
  mb_test::TempDir user;
  std::string first_bytes;
  {
    mb_test::ServiceOptions options;
    // The folder belongs to the test and not to the service, so it outlives the first instance and
    // the second one finds the store in it.
    options.user_dir = user.path();
    Service svc(options);
    EXPECT_NE(svc.log().find("db create success\n"), std::string::npos) << svc.log();
    // The search tables are filtered out and the rest sorted by name, which makes the list
    // comparable as a whole.
    const auto tables = mb_test::store_rows(
        svc.db_path(), "select name from sqlite_master where type = 'table' and name like 'mail%' "
                       "and name not like '%search%' order by name");
    EXPECT_EQ(value(tables), boost::json::parse(R"([["mail_account"], ["mail_box"], ["mail_box_uidvalidity"],
                                                   ["mail_content"], ["mail_setting"], ["mail_title"]])"));
    EXPECT_EQ(setting_count(svc), 18);
    EXPECT_EQ(svc.get("/test").status, 200);
    // The file is read only after the service has stopped, so that the bytes are those it leaves
    // behind. The second run below stops before its read for the same reason.
    svc.stop();
    first_bytes = mb_test::read_file(svc.db_path());
  }
  mb_test::ServiceOptions options;
  options.user_dir = user.path();
  Service again(options);
  EXPECT_NE(again.log().find("db exist\n"), std::string::npos) << again.log();
  again.stop();
  EXPECT_EQ(mb_test::read_file(again.db_path()), first_bytes) << "a kept store is not rewritten";
}

TEST(Settings, GetSetting) {
  Service svc;
  // The expected record is taken from the store, so the test does not repeat the preset values.
  // The ASSERT matters: with a null here, the known-domain cases would be satisfied by a reply
  // that found nothing.
  const value qq = stored_setting(svc, "qq.com");
  ASSERT_TRUE(qq.is_object());
  const struct {
    const char* name;
    mb_test::Fields args;
    value reply;
  } cases[] = {
      {"known_domain", {{"mail_account_name", "someone@qq.com"}}, envelope(1, "", qq)},
      {"text_after_the_last_at", {{"mail_account_name", "a@b@qq.com"}}, envelope(1, "", qq)},
      {"case_matters", {{"mail_account_name", "someone@QQ.com"}}, envelope(1, "", nullptr)},
      {"unknown_domain", {{"mail_account_name", "someone@unknown.example"}}, envelope(1, "", nullptr)},
      {"missing_argument", {}, envelope(0, "argument 'mail_account_name' is necessary", nullptr)},
  };
  for (const auto& c : cases) {
    // Arguments must be accepted from the query string of a GET and from the form of a POST, with
    // the same reply.
    for (const bool use_get : {true, false}) {
      const auto r = use_get ? svc.get("/get_setting", c.args) : svc.post("/get_setting", c.args);
      EXPECT_EQ(r.json(), c.reply) << c.name << (use_get ? " by GET" : " by POST");
    }
  }
  const auto record = svc.get("/get_setting", {{"mail_account_name", "x@qq.com"}}).json().at("data").as_object();
  EXPECT_EQ(keys_of(record), kSettingKeys) << "record keys in column order";

  // A name without "@" is an error with status 0, unlike an unknown domain, which succeeds with
  // null data. Only the presence of an error text is required, not its wording.
  const auto no_at = svc.get("/get_setting", {{"mail_account_name", "no-at-sign"}}).json();
  EXPECT_EQ(no_at.at("status"), 0);
  EXPECT_NE(no_at.at("errmsg").as_string(), "");
  EXPECT_TRUE(no_at.at("data").is_null());
}

TEST(Settings, AddSetting) {
  Service svc;
  // A new host: the client's host_type and enable_smtp_server_ssl are replaced by 0.
  const auto added = svc.post(
      "/add_setting",
      {{"setting",
        R"({"host": "example.org", "host_type": 1, "imap_server_host": "imap.example.org", "smtp_server_host": "smtp.example.org", "enable_smtp_server_ssl": 1})"}});
  const value reply = added.json();
  ASSERT_EQ(reply.at("status"), 1) << added.body;
  EXPECT_EQ(reply.at("errmsg"), "");
  const value row = stored_setting(svc, "example.org");
  ASSERT_TRUE(row.is_object());
  // For a new host the data is the id of the row just made, which a client needs for a later
  // update.
  EXPECT_EQ(reply.at("data"), row.at("id"));
  // The id is chosen by the store, so it is spliced into the expected record. The fields the
  // request left out show the defaults: type imap4, ports 993 and 465, and 0 for the flags.
  EXPECT_EQ(row, boost::json::parse(R"({"id": )" + boost::json::serialize(row.at("id")) + R"(, "host": "example.org",
      "host_type": 0, "type": "imap4", "imap_server_host": "imap.example.org", "imap_server_port": 993,
      "smtp_server_host": "smtp.example.org", "smtp_server_port": 465, "enable_smtp_server_ssl": 0,
      "enable_starttls": 0, "exchange_server": 0})"));

  // The same host again: refused, nothing written; the text comes as UTF-8.
  const auto count_before = setting_count(svc);
  const auto again = svc.post("/add_setting", {{"setting", R"({"host": "example.org", "imap_server_host": "i", "smtp_server_host": "s"})"}});
  EXPECT_EQ(again.body, R"({"status": 0, "errmsg": "此host设置已存在", "data": null})");
  EXPECT_EQ(setting_count(svc), count_before);

  // An update: the reply is the object as sent, without its id.
  const std::string id = boost::json::serialize(row.at("id"));
  // The id stands between the two other keys on purpose: the reply has to drop it and keep the
  // rest in the order sent. An id in the object is what makes this an update rather than an
  // insert, so the host may be left out.
  const auto updated = svc.post(
      "/add_setting", {{"setting", R"({"smtp_server_port": 587, "id": )" + id + R"(, "imap_server_host": "mail.example.org"})"}});
  EXPECT_EQ(updated.body, R"({"status": 1, "errmsg": "", "data": {"smtp_server_port": 587, "imap_server_host": "mail.example.org"}})");
  // The update did not touch the host, so the row is still found under it.
  const value changed = stored_setting(svc, "example.org");
  EXPECT_EQ(changed.at("smtp_server_port"), 587);
  EXPECT_EQ(changed.at("imap_server_host"), "mail.example.org");

  // Non-ASCII text goes into the store and comes back unescaped.
  const auto chinese = svc.post("/add_setting", {{"setting", R"({"host": "例子.中国", "imap_server_host": "邮件.例子.中国", "smtp_server_host": "s"})"}});
  EXPECT_EQ(chinese.json().at("status"), 1) << chinese.body;
  const auto looked_up = svc.get("/get_setting", {{"mail_account_name", "张三@例子.中国"}});
  EXPECT_NE(looked_up.body.find(R"("imap_server_host": "邮件.例子.中国")"), std::string::npos) << looked_up.body;
}

TEST(Settings, AddSettingFailuresWriteNothing) {
  Service svc;
  const std::string before = mb_test::read_file(svc.db_path());
  // The two entries with id 1 aim at a row that a fresh store has, so their refusal is due to the
  // fields and not to a missing row.
  const char* settings[] = {
      "not json",
      "[1, 2]",
      R"({"imap_server_host": "i", "smtp_server_host": "s"})",                                 // no host, no id
      R"({"host": "new.example", "imap_server_host": "i", "smtp_server_host": "s", "colour": 1})",  // not a column
      R"({"host": "new.example", "imap_server_host": null, "smtp_server_host": "s"})",           // not null
      R"({"host": "new.example", "imap_server_host": ["i"], "smtp_server_host": "s"})",          // nested
      R"({"id": 1})",                                                                            // nothing to set
      R"({"id": 1, "host": {"a": 1}})",                                                          // nested, update
  };
  for (const char* setting : settings) {
    const value reply = svc.post("/add_setting", {{"setting", setting}}).json();
    // The wording is left open; what counts is status 0, some error text and null data for every
    // kind of bad input.
    EXPECT_EQ(reply.at("status"), 0) << setting;
    EXPECT_NE(reply.at("errmsg").as_string(), "") << setting;
    EXPECT_TRUE(reply.at("data").is_null()) << setting;
  }
  EXPECT_EQ(svc.post("/add_setting").json(), envelope(0, "argument 'setting' is necessary", nullptr));
  // Comparing the whole file is stricter than counting rows: it also catches an update to an
  // existing row.
  EXPECT_EQ(mb_test::read_file(svc.db_path()), before) << "the store file is unchanged";
}

TEST(Settings, DelSetting) {
  Service svc;
  const auto count = [&] { return setting_count(svc); };
  const int64_t start = count();
  const struct {
    const char* name;
    std::string query;  // sent as the query string, to control repetition exactly
    std::string reply;
    // Counted from the start of the test and not per case, so the order of the cases matters: the
    // last one removes nothing itself and still expects 1.
    int64_t removed;
  } cases[] = {
      {"missing_id", "", R"({"status": 0, "errmsg": "argument 'id' is necessary", "data": null})", 0},
      {"id_twice_arrives_as_a_list", "id=1&id=2", "", 0},
      {"existing_row", "id=1", R"({"status": 2, "errmsg": "", "data": null})", 1},
      {"no_such_row", "id=99999", R"({"status": 2, "errmsg": "", "data": null})", 1},
  };
  for (const auto& c : cases) {
    const auto r = svc.client().request("POST", "/del_setting" + (c.query.empty() ? "" : "?" + c.query));
    // An empty reply in the table means that only status 0 is required, since the error text is
    // not fixed. A repeated id must delete neither row.
    if (c.reply.empty()) {
      EXPECT_EQ(r.json().at("status"), 0) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
    EXPECT_EQ(count(), start - c.removed) << c.name;
  }
  EXPECT_TRUE(mb_test::store_rows(svc.db_path(), "select id from mail_setting where id = 1").empty());
  // The count alone cannot tell which row went. Row 2 was named in the refused request and must
  // still be there.
  EXPECT_EQ(mb_test::store_rows(svc.db_path(), "select id from mail_setting where id = 2").size(), 1u);
}

}  // namespace
