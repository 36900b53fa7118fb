// The account routes through the real binary over HTTP, against the shared
// private Dovecot.
#include "accounts_env.h"

namespace accounts_test {
namespace {

namespace json = boost::json;

// Compared as a whole body, so the order of the keys and the spacing count as well as the text.
const std::string kOffline = R"({"status": 0, "errmsg": "offline: no connection to the mail server", "data": null})";

TEST_F(AccountsTest, AuthLoginStoresRegistersAndListsFolders) {
  const std::string pwd = password("auth");
  const std::string user = new_user(pwd);
  // The store already has settings of its own, such as the one for qq.com, so the test measures
  // the growth and not an absolute number.
  const size_t settings_before = rows("select id from mail_setting").size();

  const HttpResponse r = auth_login(user, pwd, "42");
  const json::value v = r.json();
  // /auth_login answers with status 3 for failures as well, so only the message on the next check
  // tells that the login succeeded.
  ASSERT_EQ(v.at("status"), 3) << r.body;
  ASSERT_EQ(v.at("errmsg"), "login imap server success") << r.body;

  // The reply's data is the stored record, keys in column order.
  const auto stored = rows("select id, mail_user_id, mail_account_name, mail_account_psd, status, mail_setting_host "
                           "from mail_account");
  // Stops the test here if the row is missing, since stored[0] is read next.
  ASSERT_EQ(stored.size(), 1u);
  const auto& row = stored[0];
  // The id from the row goes in without quotes, as a JSON number, and row[3] is the password
  // column: the reply shows the stored form, not what was typed.
  EXPECT_EQ(r.body, R"({"status": 3, "errmsg": "login imap server success", "data": {"id": )" + row[0] +
                        R"(, "mail_user_id": 42, "mail_account_name": ")" + user + R"(", "mail_account_psd": ")" + row[3] +
                        R"(", "status": 0, "mail_setting_host": "example.test"}})");
  EXPECT_NE(row[3], pwd);

  // A new setting row for the domain, with the route's fixed values.
  const auto settings = rows("select host, host_type, enable_smtp_server_ssl, imap_server_port from mail_setting "
                             "where host = 'example.test'");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0], (std::vector<std::string>{"example.test", "0", "0", std::to_string(dovecot.plain_port())}));
  EXPECT_EQ(rows("select id from mail_setting").size(), settings_before + 1);

  // The folders of the new account (a fresh mailbox: INBOX alone).
  EXPECT_EQ(rows("select mail_box_en, mail_box_cn, mail_count, account_id from mail_box"),
            (std::vector<std::vector<std::string>>{{"INBOX", "收件箱", "0", row[0]}}));

  // Registered: an IMAP-backed route of the account runs on the login's
  // connection, without a login of its own.
  const HttpResponse boxes = svc->post("/update_boxlist", {{"mail_account_name", user}, {"account_id", row[0]}});
  EXPECT_EQ(boxes.json().at("status"), 1) << boxes.body;
  // Counted over the login and the folder request together: a second line would mean that the
  // route opened a connection of its own.
  EXPECT_EQ(count_of(svc->log(), "create new client"), 1u);
}

// Runs several bad logins against one service and looks at the store only after the last, so a row
// left by any of them fails the test.
TEST_F(AccountsTest, AuthLoginFailuresStoreAndRegisterNothing) {
  const std::string pwd = password("good");
  const std::string user = new_user(pwd);
  const size_t settings_before = rows("select id from mail_setting").size();
  // Each case spoils one argument and keeps the others usable, so the expected text can come only
  // from that argument. The user and its good password do exist on the server; only the first case
  // is meant to be turned down by the server itself.
  const struct {
    const char* name;
    std::string account, userid, pwd, setting;
    std::string errmsg;  // the reply's text holds this
  } cases[] = {
      {"wrong password", user, "7", password("wrong"), setting_json(), "Authentication failed"},
      {"setting not JSON", user, "7", pwd, "{imap", "not JSON"},
      {"setting lacks a key", user, "7", pwd, R"({"imap_server_host": "localhost"})", "imap_server_port"},
      {"address without at sign", "nobody.example.test", "7", pwd, setting_json(), "no '@'"},
      {"non-ASCII password", user, "7", "密码" + pwd, setting_json(), "ASCII"},
  };
  for (const auto& c : cases) {
    const HttpResponse r = auth_login(c.account, c.pwd, c.userid, c.setting);
    const json::value v = r.json();
    EXPECT_EQ(v.at("status"), 3) << c.name << ": " << r.body;
    // Only a part of the message is compared, as the rest may carry wording from the mail server
    // or the JSON parser.
    EXPECT_NE(std::string(v.at("errmsg").as_string()).find(c.errmsg), std::string::npos) << c.name << ": " << r.body;
    EXPECT_TRUE(v.at("data").is_null()) << c.name;
  }
  EXPECT_TRUE(rows("select id from mail_account").empty());
  EXPECT_EQ(rows("select id from mail_setting").size(), settings_before);
  EXPECT_TRUE(rows("select id from mail_box").empty());
  // Nothing registered: the IMAP-backed frame does not know the name.
  EXPECT_EQ(svc->post("/update_boxlist", {{"mail_account_name", user}, {"account_id", "1"}}).body,
            R"({"status": 0, "errmsg": "请先登录", "data": null})");
  // Missing arguments get the frame's reply, not status 3.
  EXPECT_EQ(svc->post("/auth_login", {{"account", user}, {"userid", "7"}, {"pwd", pwd}}).body,
            R"({"status": 0, "errmsg": "argument 'mail_setting' is necessary", "data": null})");
}

// Adds the same address twice; the second request must be answered from the store, with a message
// saying that the mailbox exists already.
TEST_F(AccountsTest, AuthLoginOfAStoredAddressIsRefusedWithoutLogin) {
  const std::string pwd = password("dup");
  const std::string user = new_user(pwd);
  add_account(user, pwd);
  // Taken after add_account, so that only the second /auth_login could raise it. An unchanged
  // count shows that the refusal comes before any attempt to log in.
  const size_t logins = count_of(svc->log(), "ready to login");
  EXPECT_EQ(auth_login(user, pwd).body, R"({"status": 3, "errmsg": "已存在此邮箱，请勿重新添加", "data": null})");
  EXPECT_EQ(count_of(svc->log(), "ready to login"), logins);
  EXPECT_EQ(rows("select id from mail_account").size(), 1u);
}

// Gives the id of a setting that belongs to another domain. The route must overwrite that row
// instead of adding one for the account's domain, and the end of the test shows what follows from
// this.
TEST_F(AccountsTest, AuthLoginWithSettingIdUpdatesThatRow) {
  const std::string pwd = password("sid");
  const std::string user = new_user(pwd);
  // The at() calls throw when the row is missing, which fails the test instead of reading past the
  // end.
  const std::string id = rows("select id from mail_setting where host = 'qq.com'").at(0).at(0);
  const size_t settings_before = rows("select id from mail_setting").size();
  const HttpResponse r = auth_login(user, pwd, "7", setting_json(std::stoll(id)));
  EXPECT_EQ(r.json().at("errmsg"), "login imap server success") << r.body;
  // The row keeps its host, qq.com, while its server and port become those of the test server.
  EXPECT_EQ(rows("select host, imap_server_host, imap_server_port from mail_setting where id = " + id),
            (std::vector<std::vector<std::string>>{{"qq.com", "localhost", std::to_string(dovecot.plain_port())}}));
  EXPECT_EQ(rows("select id from mail_setting").size(), settings_before);

  // The account's own domain has no setting now: a later /login fails on it.
  restart();
  const HttpResponse login = svc->post("/login", {{"mail_user_id", "7"}});
  // The restart matters: /login now has to build the account from the store, where it finds no
  // setting for example.test, and the reply names that domain.
  EXPECT_EQ(login.json().at("status"), 0) << login.body;
  EXPECT_NE(login.body.find("example.test"), std::string::npos) << login.body;
}

// Puts two accounts under user 7 and one under user 8, then restarts so that the service knows
// them from the store alone. /login for user 7 must list and register exactly the first two, and a
// connection is made only when a route needs one.
TEST_F(AccountsTest, LoginRegistersStoredAccountsWithoutLoggingIn) {
  const std::string pwd_a = password("a"), pwd_b = password("b"), pwd_c = password("c");
  const std::string a = new_user(pwd_a), b = new_user(pwd_b), c = new_user(pwd_c);
  const int64_t id_a = add_account(a, pwd_a, "7");
  add_account(b, pwd_b, "7");
  add_account(c, pwd_c, "8");
  restart();

  const HttpResponse first = svc->post("/login", {{"mail_user_id", "7"}});
  const json::value v = first.json();
  EXPECT_EQ(v.at("status"), 1) << first.body;
  EXPECT_EQ(v.at("errmsg"), "存在邮件");
  // Must hold before the entries 0 and 1 are read. They are expected in the order in which the
  // accounts were added.
  ASSERT_EQ(v.at("data").as_array().size(), 2u) << first.body;
  EXPECT_EQ(text(v.at("data").at(0).at("mail_account_name")), a);
  EXPECT_EQ(text(v.at("data").at(1).at("mail_account_name")), b);
  EXPECT_EQ(count_of(svc->log(), "ready to login"), 0u) << "registering does not log in";

  // Twice: the same records, nothing registered anew.
  const HttpResponse second = svc->post("/login", {{"mail_user_id", "7"}});
  EXPECT_EQ(second.body, first.body);
  // This log line would show that the second /login went through registration again for accounts
  // already there.
  EXPECT_EQ(count_of(svc->log(), "has existed, update the detail"), 0u);

  // A user without accounts.
  EXPECT_EQ(svc->post("/login", {{"mail_user_id", "999"}}).body, R"({"status": 1, "errmsg": "存在邮件", "data": []})");

  // The registered account logs in with the password unlocked from the store
  // on its first IMAP-backed request; the other user's account is unknown.
  const HttpResponse boxes = svc->post("/update_boxlist", {{"mail_account_name", a}, {"account_id", std::to_string(id_a)}});
  EXPECT_EQ(boxes.json().at("status"), 1) << boxes.body;
  EXPECT_EQ(count_of(svc->log(), "create new client"), 1u);
  // The account c exists in the store, but user 8 has not called /login since the restart, so its
  // name is not registered and the reply asks to log in first.
  EXPECT_EQ(svc->post("/update_boxlist", {{"mail_account_name", c}, {"account_id", "9999"}}).body,
            R"({"status": 0, "errmsg": "请先登录", "data": null})");
}

// Sends /login with different outline values and reads the effect from /update_boxlist, which
// either reaches the mail server or gives the offline reply.
TEST_F(AccountsTest, OnlineFlagFollowsOutline) {
  const std::string pwd = password("flag");
  const std::string user = new_user(pwd);
  const std::string id = std::to_string(add_account(user, pwd));
  // The order matters: the expected state flips from each case to the next, so a request that left
  // the flag as it was would fail its case. Judging by the cases, a missing outline and "0" mean
  // online, and other text such as "yes" means offline.
  const struct {
    const char* name;
    Fields args;
    bool online;
  } cases[] = {
      {"outline 1", {{"outline", "1"}, {"mail_user_id", "7"}}, false},
      {"no outline", {{"mail_user_id", "7"}}, true},
      {"outline other text", {{"outline", "yes"}, {"mail_user_id", "7"}}, false},
      {"outline 0", {{"outline", "0"}, {"mail_user_id", "7"}}, true},
      // The flag is set before the missing user id stops the request.
      {"outline 1, user id missing", {{"outline", "1"}}, false},
      {"no outline, user id missing", {}, true},
  };
  for (const auto& c : cases) {
    // The reply is not checked, because the last two cases lack the user id and are expected to
    // fail; only the flag they leave behind counts.
    svc->post("/login", c.args);
    // Read before the folder request, to show that the offline reply comes without a change to the
    // stored folders.
    const size_t folders = rows("select id from mail_box").size();
    const HttpResponse r = svc->post("/update_boxlist", {{"mail_account_name", user}, {"account_id", id}});
    if (c.online) {
      EXPECT_EQ(r.json().at("status"), 1) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, kOffline) << c.name;
      EXPECT_EQ(rows("select id from mail_box").size(), folders) << c.name << ": stored folders untouched";
    }
  }
}

// Tries a new password before and after the mail server knows it. The first try must leave the
// stored password and the working account alone; the second must replace the stored one.
TEST_F(AccountsTest, ChangePwdKeepsTheOldPasswordWhenTheNewOneFails) {
  const std::string old_pwd = password("old"), new_pwd = password("new");
  const std::string user = new_user(old_pwd);
  const std::string id = std::to_string(add_account(user, old_pwd));
  const std::string stored_before = rows("select mail_account_psd from mail_account").at(0).at(0);

  // The server still has the old password here, so its refusal is what stops the change.
  const HttpResponse wrong = svc->post("/change_pwd", {{"mail_account_name", user}, {"pwd", new_pwd}});
  EXPECT_EQ(wrong.json().at("status"), 0) << wrong.body;
  EXPECT_NE(wrong.body.find("Authentication failed"), std::string::npos) << wrong.body;
  EXPECT_EQ(rows("select mail_account_psd from mail_account").at(0).at(0), stored_before);

  // The account still logs in with the old password: drop its connection and
  // let it log in again.
  dovecot.kick(user);
  // The first success belongs to add_account, the second to the login after the kick. Waiting for
  // it keeps the next request from meeting the account while it has no connection.
  ASSERT_TRUE(wait_for_count("on login success", 2)) << svc->log();
  EXPECT_EQ(svc->post("/update_boxlist", {{"mail_account_name", user}, {"account_id", id}}).json().at("status"), 1);

  // The server's password changes: now the new one is accepted and stored.
  set_server_password(user, new_pwd);
  EXPECT_EQ(svc->post("/change_pwd", {{"mail_account_name", user}, {"pwd", new_pwd}}).body,
            R"({"status": 2, "errmsg": "修改成功", "data": null})");
  // This shows only that the text changed. lock_password uses a fresh random nonce, so even the
  // same password would give another text; the login after the restart is what proves that the new
  // one was stored.
  EXPECT_NE(rows("select mail_account_psd from mail_account").at(0).at(0), stored_before);
  // The stored form unlocks to the new password after a restart.
  restart();
  svc->post("/login", {{"mail_user_id", "7"}});
  EXPECT_EQ(svc->post("/update_boxlist", {{"mail_account_name", user}, {"account_id", id}}).json().at("status"), 1);

  // An unregistered name changes nothing.
  const HttpResponse unknown = svc->post("/change_pwd", {{"mail_account_name", "x@example.test"}, {"pwd", new_pwd}});
  EXPECT_EQ(unknown.json().at("status"), 0) << unknown.body;
}

// Sends a new password and a new server port in one request, first while the server refuses the
// password and then once it accepts it. Either both are stored or neither is.
TEST_F(AccountsTest, EditSettingPwdStoresOnlyAfterATestLogin) {
  const std::string pwd = password("edit"), new_pwd = password("edit2");
  const std::string user = new_user(pwd);
  const std::string id = std::to_string(add_account(user, pwd));
  const std::string setting_id = rows("select id from mail_setting where host = 'example.test'").at(0).at(0);
  const std::string stored_before = rows("select mail_account_psd from mail_account").at(0).at(0);
  const auto edit = [&](const std::string& p) {
    // The second argument of setting_json picks the TLS port, which differs from the stored plain
    // port, so a saved setting can be told from an untouched one.
    return svc->post("/edit_setting_pwd",
                     {{"id", id}, {"account", user}, {"pwd", p}, {"mail_setting", setting_json(std::stoll(setting_id), true)}});
  };

  // The new password is not yet the server's: nothing is stored.
  const HttpResponse refused = edit(new_pwd);
  // Status 3 comes with the refusal and with the success below, so the message and the stored rows
  // decide.
  EXPECT_EQ(refused.json().at("status"), 3) << refused.body;
  EXPECT_NE(refused.body.find("Authentication failed"), std::string::npos) << refused.body;
  // The port is still the plain one: the setting is not saved ahead of the test login.
  EXPECT_EQ(rows("select imap_server_port from mail_setting where id = " + setting_id).at(0).at(0),
            std::to_string(dovecot.plain_port()));
  EXPECT_EQ(rows("select mail_account_psd from mail_account").at(0).at(0), stored_before);

  set_server_password(user, new_pwd);
  EXPECT_EQ(edit(new_pwd).body, R"({"status": 3, "errmsg": "修改成功", "data": null})");
  EXPECT_EQ(rows("select imap_server_port from mail_setting where id = " + setting_id).at(0).at(0),
            std::to_string(dovecot.tls_port()));
  EXPECT_NE(rows("select mail_account_psd from mail_account").at(0).at(0), stored_before);

  // A fresh registry builds the account from the stored setting and password.
  restart();
  svc->post("/login", {{"mail_user_id", "7"}});
  EXPECT_EQ(svc->post("/update_boxlist", {{"mail_account_name", user}, {"account_id", id}}).json().at("status"), 1);
  // The port in this log line shows that the login after the restart used the edited setting from
  // the store.
  EXPECT_NE(svc->log().find("ready to login (" + user + ", localhost, " + std::to_string(dovecot.tls_port()) + ")"),
            std::string::npos);
}

// Fills the store with mail for two accounts and deletes one. What belongs to the other must stay,
// while contents without a title go, whichever account they came from.
TEST_F(AccountsTest, DelAccountRemovesFoldersTitlesAndOrphanedContents) {
  const std::string pwd_a = password("del"), pwd_b = password("keep");
  const std::string a = new_user(pwd_a), b = new_user(pwd_b);
  const std::string id_a = std::to_string(add_account(a, pwd_a));
  const std::string id_b = std::to_string(add_account(b, pwd_b));
  const std::string title_cols = "(msg_id, uuid, mail_box, subject, \"to\", \"from\", date, mail_uid_id) values ";
  // A title is tied to its account by mail_uid_id, a content to its title by title_id. The two
  // titles share folder and uuid, so a deletion that went by those instead of the account would
  // take the wrong one too. The contents look up their title by msg_id, as the row ids are not
  // known here.
  exec("insert into mail_title " + title_cols + "('<a1>', 1, 'INBOX', 's', 't', 'f', 'd', " + id_a + ");" +
       "insert into mail_title " + title_cols + "('<b1>', 1, 'INBOX', 's', 't', 'f', 'd', " + id_b + ");" +
       "insert into mail_content (content, title_id, plain) select '', id, 'a' from mail_title where msg_id = '<a1>';" +
       "insert into mail_content (content, title_id, plain) select '', id, 'b' from mail_title where msg_id = '<b1>';" +
       // A content whose title went earlier, of no account at all.
       "insert into mail_content (content, title_id, plain) values ('', 99999, 'orphan');");

  const auto settings = rows("select id from mail_setting");

  // Unknown ids delete nothing.
  for (const char* unknown : {"99999", "abc"}) {
    // One id is a number that no account has, the other is no number at all; both must be refused
    // with status 0.
    const HttpResponse r = svc->post("/del_account", {{"account_id", unknown}});
    EXPECT_EQ(r.json().at("status"), 0) << unknown << ": " << r.body;
  }
  EXPECT_EQ(rows("select id from mail_account").size(), 2u);

  EXPECT_EQ(svc->post("/del_account", {{"account_id", id_a}}).body, R"({"status": 2, "errmsg": "删除成功", "data": null})");
  EXPECT_EQ(rows("select id from mail_account"), (std::vector<std::vector<std::string>>{{id_b}}));
  EXPECT_EQ(rows("select distinct account_id from mail_box"), (std::vector<std::vector<std::string>>{{id_b}}));
  EXPECT_EQ(rows("select msg_id from mail_title"), (std::vector<std::vector<std::string>>{{"<b1>"}}));
  // Only "b" is left: the content of the deleted account's title is gone, and so is the orphan,
  // which had no title before the request.
  EXPECT_EQ(rows("select plain from mail_content"), (std::vector<std::vector<std::string>>{{"b"}}));
  // Settings belong to a domain and not to one account: the other account still needs the row for
  // example.test.
  EXPECT_EQ(rows("select id from mail_setting"), settings);
  // Out of the registry too.
  EXPECT_EQ(svc->post("/update_boxlist", {{"mail_account_name", a}, {"account_id", id_a}}).body,
            R"({"status": 0, "errmsg": "请先登录", "data": null})");
}

}  // namespace
}  // namespace accounts_test
