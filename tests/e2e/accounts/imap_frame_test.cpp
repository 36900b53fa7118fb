// The frame of the IMAP-backed routes, seen through /update_boxlist: the
// account look-up, the proxy taken while online, the login on first use, and
// the one new login after a dropped connection.
#include "accounts_env.h"

namespace accounts_test {
namespace {

const std::string kPleaseLogIn = R"({"status": 0, "errmsg": "请先登录", "data": null})";

TEST_F(AccountsTest, AccountLookUpByNameThenById) {
  const std::string pwd = password("look");
  const std::string user = new_user(pwd);
  const std::string id = std::to_string(add_account(user, pwd));
  restart();
  svc->post("/login", {{"mail_user_id", "7"}});

  const struct {
    const char* name;
    Fields args;
    std::string body;  // exact reply, or empty: status 1
  } cases[] = {
      {"unregistered name and id", {{"mail_account_name", "x@example.test"}, {"account_id", "99999"}}, kPleaseLogIn},
      {"unregistered name, no id", {{"mail_account_name", "x@example.test"}},
       R"({"status": 0, "errmsg": "argument 'account_id' is necessary", "data": null})"},
      {"no name, no id", {}, R"({"status": 0, "errmsg": "argument 'account_id' is necessary", "data": null})"},
      {"unregistered name, id not a number", {{"mail_account_name", "x@example.test"}, {"account_id", "7a"}}, "7a"},
  };
  for (const auto& c : cases) {
    const HttpResponse r = svc->post("/update_boxlist", c.args);
    if (c.body.front() == '{') {
      EXPECT_EQ(r.body, c.body) << c.name;
    } else {
      EXPECT_EQ(r.json().at("status"), 0) << c.name << ": " << r.body;
      EXPECT_NE(r.body.find(c.body), std::string::npos) << c.name << ": " << r.body;
    }
  }
  EXPECT_EQ(count_of(svc->log(), "ready to login"), 0u) << "nothing sent to a server";

  // Found by id: the first request logs in, then runs over the proxy.
  const HttpResponse by_id = svc->post("/update_boxlist", {{"mail_account_name", "x@example.test"}, {"account_id", id}});
  EXPECT_EQ(by_id.json().at("status"), 1) << by_id.body;
  EXPECT_EQ(count_of(svc->log(), "create new client"), 1u);
  // Found by name: the id is not read at all, so a broken one does no harm;
  // the proxy of the first request serves without a new login.
  const HttpResponse by_name = svc->post("/update_boxlist", {{"mail_account_name", user}, {"account_id", "7a"}});
  EXPECT_EQ(by_name.json().at("status"), 1) << by_name.body;
  EXPECT_EQ(count_of(svc->log(), "create new client"), 1u);
}

TEST_F(AccountsTest, WrongStoredPasswordFailsTheRequestWithTheAccountName) {
  const std::string pwd = password("stale"), server_pwd = password("server");
  const std::string user = new_user(pwd);
  const std::string id = std::to_string(add_account(user, pwd));
  set_server_password(user, server_pwd);
  // The reason follows the account's name, in the words /auth_login uses for
  // the same cause (the server's own).
  const HttpResponse refused = auth_login(new_user(pwd), password("not-it"));
  const std::string reason(refused.json().at("errmsg").as_string());
  EXPECT_NE(reason.find("Authentication failed"), std::string::npos) << refused.body;
  restart();
  svc->post("/login", {{"mail_user_id", "7"}});
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(svc->post("/update_boxlist", {{"mail_account_name", user}, {"account_id", id}}).body,
              R"({"status": 0, "errmsg": ")" + user + "登录异常：" + reason + R"(", "data": null})");
    // Each request without a proxy tries a login of its own.
    EXPECT_EQ(count_of(svc->log(), "create new client"), static_cast<size_t>(attempt));
  }
}

TEST_F(AccountsTest, DroppedConnectionLogsInOnceAgain) {
  const std::string pwd = password("kick");
  const std::string user = new_user(pwd);
  const std::string id = std::to_string(add_account(user, pwd));
  const std::string lost_line = user + "掉线了，尝试重新连接或者重新登录";
  ASSERT_EQ(count_of(svc->log(), "on login success"), 1u);

  dovecot.kick(user);
  ASSERT_TRUE(wait_for_count("on login success", 2)) << svc->log();
  EXPECT_EQ(count_of(svc->log(), lost_line + "\n"), 1u);
  EXPECT_EQ(count_of(svc->log(), "create new client"), 2u);

  // The next request runs over the new connection without a login of its own.
  const HttpResponse r = svc->post("/update_boxlist", {{"mail_account_name", user}, {"account_id", id}});
  EXPECT_EQ(r.json().at("status"), 1) << r.body;
  EXPECT_EQ(count_of(svc->log(), "create new client"), 2u);
  EXPECT_EQ(count_of(svc->log(), lost_line), 1u);
}

}  // namespace
}  // namespace accounts_test
