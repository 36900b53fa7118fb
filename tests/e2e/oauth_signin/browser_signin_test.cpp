// Adding an account that signs in through the browser, end to end: the real
// binary, a real OAuth provider over TLS, a Dovecot and a submission server
// that check its bearer tokens, and a headless Chromium walking the redirect.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "harness/browser.h"
#include "harness/dovecot.h"
#include "harness/http_client.h"
#include "harness/mail_account.h"
#include "harness/oauth_provider.h"
#include "harness/service.h"
#include "harness/smtp_server.h"
#include "harness/store_file.h"
#include "harness/temp_dir.h"
#include "harness/wait_until.h"

namespace {

namespace json = boost::json;
using mb_test::Service;

using mb_test::chromium_installed;
using mb_test::command_output;

// The page the browser ends on after following every redirect. The browser
// is told to accept the test provider's certificate: its trust is not what
// is tested here (the service's own TLS checks are, and they stay on).
std::string browse(const std::string& url) {
  return command_output(
      "timeout 120 chromium --headless=new --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--ignore-certificate-errors --no-proxy-server "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=$(mktemp -d) "
      "--dump-dom '" + url + "' 2>/dev/null");
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A provider, the mail servers that trust it, and the service with the
// provider in its oauth.json.
class SignInBed {
 public:
  explicit SignInBed(std::chrono::seconds token_lifetime = std::chrono::seconds(3600))
      : idp_(token_lifetime),
        imap_(true, idp_.url("/introspect")),
        smtp_({.tls = mb::test::SmtpServer::Tls::starttls_required, .auth = true, .user = "nobody",
               .password = "unused", .lmtp_port = 0, .refuse = {}},
              idp_.url("/introspect")),
        user_(imap_.unique_user()) {
    json::object provider{{"name", "test"},
                          {"client_id", "mailbackend-test"},
                          {"authorization_endpoint", idp_.url("/authorize")},
                          {"token_endpoint", idp_.url("/token")},
                          {"scopes", json::array{"mail", "offline_access"}},
                          {"domains", json::array{"example.test"}}};
    std::ofstream(folder_.file("oauth.json")) << json::serialize(json::object{{"providers", json::array{provider}}});
    start_service();
  }

  void start_service() {
    svc_.reset();
    mb_test::ServiceOptions options;
    options.user_dir = folder_.path().string();
    svc_ = std::make_unique<Service>(std::move(options));
  }

  std::string setting() const {
    return json::serialize(json::object{{"imap_server_host", "localhost"},
                                        {"imap_server_port", imap_.plain_port()},
                                        {"smtp_server_host", "localhost"},
                                        {"smtp_server_port", smtp_.port()},
                                        {"exchange_server", 0},
                                        {"enable_starttls", 1}});
  }

  json::value start() const {
    return svc_->post("/oauth_start", {{"account", user_}, {"userid", "7"}, {"mail_setting", setting()}}).json();
  }
  json::value status(const std::string& state) const { return svc_->post("/oauth_status", {{"state", state}}).json(); }
  json::value call(const std::string& route, mb_test::Fields fields = {}) const {
    fields.insert(fields.begin(), {{"mail_account_name", user_}, {"account_id", account_id_}});
    return svc_->post(route, fields).json();
  }

  // Signs in through the browser; the final /oauth_status reply.
  json::value sign_in() {
    const json::value started = start();
    EXPECT_EQ(started.at("status"), 1) << started;
    const std::string url(started.at("data").at("url").as_string());
    const std::string state(started.at("data").at("state").as_string());
    const std::string page = browse(url);
    EXPECT_NE(page.find("Signed in"), std::string::npos) << page << svc_->log();
    const json::value done = status(state);
    if (done.at("data").is_object() && done.at("data").as_object().contains("id")) {
      account_id_ = std::to_string(done.at("data").at("id").to_number<int64_t>());
    }
    return done;
  }

  mb::test::OAuthProvider& idp() { return idp_; }
  mb::test::Dovecot& imap() { return imap_; }
  mb::test::SmtpServer& smtp() { return smtp_; }
  Service& svc() { return *svc_; }

  // Ends the account's IMAP session on the server and waits until the
  // service has noticed (else the next route may still run on it).
  void kick() {
    const auto losses = [&] {
      const std::string log = svc_->log();
      size_t n = 0;
      for (auto at = log.find("掉线了"); at != std::string::npos; at = log.find("掉线了", at + 1)) ++n;
      return n;
    };
    const size_t before = losses();
    imap_.kick(user_);
    EXPECT_TRUE(mb_test::wait_until([&] { return losses() > before; })) << svc_->log();
  }
  const std::string& user() const { return user_; }
  const std::string& account_id() const { return account_id_; }

 private:
  mb::test::OAuthProvider idp_;
  mb::test::Dovecot imap_;
  mb::test::SmtpServer smtp_;
  std::string user_;
  std::string account_id_;
  mb_test::TempDir folder_{"mb-oauth-user"};
  std::unique_ptr<Service> svc_;
};

json::value send_one(const SignInBed& bed, const std::string& subject) {
  return bed.call("/send_mail",
                  {{"headers", json::serialize(json::object{{"subject", subject}, {"to", json::array{"to@example.test"}}})},
                   {"parts", R"([{"type":"text/html","content":"<p>hello</p>"}])"},
                   {"receivers", R"(["to@example.test"])"}});
}

TEST(OAuthSignIn, BrowserFlowAddsAnAccountThatSyncsAndSends) {
  if (!chromium_installed()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  SignInBed bed;
  {
    mb::test::ImapSeeder seed(bed.imap().plain_port(), bed.user(), "secret");
    seed.append("INBOX", {mb_test::raw_message({"From: a@example.test", "To: " + bed.user(), "Subject: before sign-in",
                                                "Message-ID: <oauth-1@example.test>", "Date: Mon, 14 Dec 2026 10:00:00 +0000"},
                                               "first body\r\n")});
  }

  const json::value started = bed.start();
  ASSERT_EQ(started.at("status"), 1) << started;
  const std::string url(started.at("data").at("url").as_string());
  const std::string state(started.at("data").at("state").as_string());
  EXPECT_EQ(url.rfind(bed.idp().url("/authorize") + "?", 0), 0u) << url;
  EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos) << url;
  EXPECT_NE(url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(bed.svc().port()) + "%2Foauth_callback"),
            std::string::npos)
      << url;
  EXPECT_EQ(bed.status(state).at("data").at("pending"), true);

  const std::string page = browse(url);
  EXPECT_NE(page.find("Signed in"), std::string::npos) << page << bed.svc().log();
  const json::value done = bed.status(state);
  ASSERT_EQ(done.at("errmsg"), "login imap server success") << done;
  EXPECT_EQ(done.at("status"), 3);
  const std::string stored(done.at("data").at("mail_account_psd").as_string());
  EXPECT_EQ(stored.rfind("oauth1:test:", 0), 0u) << stored;
  EXPECT_EQ(bed.idp().code_grants(), 1);

  // The redirect cannot be replayed: its state is used up.
  EXPECT_NE(browse("http://127.0.0.1:" + std::to_string(bed.svc().port()) + "/oauth_callback?state=" + state + "&code=x")
                .find("request refused"),
            std::string::npos);
  EXPECT_EQ(bed.status(state).at("errmsg"), "login imap server success");

  // Same records as a password account: folders listed, then mail copied.
  const std::string account_id = std::to_string(done.at("data").at("id").to_number<int64_t>());
  const auto call = [&](const std::string& route, mb_test::Fields f = {}) {
    f.insert(f.begin(), {{"mail_account_name", bed.user()}, {"account_id", account_id}});
    return bed.svc().post(route, f).json();
  };
  const json::value titles = call("/back_get_mail_title", {{"mail_box", "INBOX"}});
  EXPECT_EQ(titles.at("errmsg"), "单次同步完成") << titles;
  const json::value bodies = call("/back_get_mail_content");
  EXPECT_NE(json::serialize(bodies).find("first body"), std::string::npos) << bodies;

  const json::value sent = call("/send_mail", {{"headers", json::serialize(json::object{{"subject", "from oauth"},
                                                                                         {"to", json::array{"to@example.test"}}})},
                                                {"parts", R"([{"type":"text/html","content":"<p>hello</p>"}])"},
                                                {"receivers", R"(["to@example.test"])"}});
  EXPECT_EQ(sent.at("errmsg"), "success") << sent << bed.svc().log();
  ASSERT_EQ(bed.smtp().messages().size(), 1u);
  EXPECT_EQ(bed.smtp().messages()[0].login, bed.user());

  // No token in clear: not in the log, not in the store file.
  bed.svc().stop();
  const std::string store = file_bytes(bed.svc().db_path()) + file_bytes(bed.svc().db_path() + "-wal");
  const std::vector<std::string> tokens = bed.idp().issued_tokens();
  ASSERT_GE(tokens.size(), 2u) << "the sign-in's access and refresh tokens";
  for (const std::string& token : tokens) {
    EXPECT_EQ(bed.svc().log().find(token), std::string::npos) << "token in the log";
    EXPECT_EQ(store.find(token), std::string::npos) << "token in the store";
  }
}

TEST(OAuthSignIn, ExpiredTokensAreRenewedAndARevokedSignInAsksForANewOne) {
  if (!chromium_installed()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  SignInBed bed;
  ASSERT_EQ(bed.sign_in().at("errmsg"), "login imap server success");
  const int refreshes = bed.idp().refresh_grants();
  const auto stored_sign_in = [&] {
    return mb_test::store_value(bed.svc().db_path(), "select mail_account_psd from mail_account");
  };
  const json::value first_stored = stored_sign_in();

  // The server stops taking the access token: the next login gets a new one,
  // once, and the route works as before.
  bed.idp().expire_access_tokens();
  bed.kick();
  EXPECT_EQ(bed.call("/update_boxlist").at("status"), 1) << bed.svc().log();
  EXPECT_EQ(bed.idp().refresh_grants(), refreshes + 1);
  // SMTP too: it is refused the expired token and renews it.
  bed.idp().expire_access_tokens();
  EXPECT_EQ(send_one(bed, "after expiry").at("errmsg"), "success") << bed.svc().log();
  EXPECT_EQ(bed.idp().refresh_grants(), refreshes + 2);

  // The provider rotates refresh tokens: the stored one follows.
  EXPECT_NE(stored_sign_in(), first_stored);
  // There is no password to change, nor one to put in its place.
  const json::value no_password = bed.call("/change_pwd", {{"pwd", "guess"}});
  EXPECT_EQ(no_password.at("status"), 0) << no_password;
  const json::value no_edit = bed.svc().post("/edit_setting_pwd", {{"id", bed.account_id()}, {"account", bed.user()},
                                                                   {"pwd", "secret"}, {"mail_setting", bed.setting()}}).json();
  EXPECT_NE(json::serialize(no_edit).find("has no password"), std::string::npos) << no_edit;
  EXPECT_EQ(std::string(stored_sign_in().as_string()).rfind("oauth1:", 0), 0u);

  // A restart keeps the (rotated) refresh token: /login registers the account
  // and its first route signs in with it.
  bed.start_service();
  EXPECT_EQ(bed.svc().post("/login", {{"mail_user_id", "7"}}).json().at("status"), 1);
  bed.idp().expire_access_tokens();
  EXPECT_EQ(bed.call("/update_boxlist").at("status"), 1) << bed.svc().log();

  // The provider revokes the sign-in: routes say to sign in again.
  bed.idp().revoke_refresh_tokens();
  bed.idp().expire_access_tokens();
  bed.kick();
  const json::value refused = bed.call("/update_boxlist");
  EXPECT_EQ(refused.at("status"), 0) << refused;
  EXPECT_NE(std::string(refused.at("errmsg").as_string()).find("sign in again"), std::string::npos) << refused;
  EXPECT_NE(std::string(refused.at("errmsg").as_string()).find("/oauth_start"), std::string::npos) << refused;
}

TEST(OAuthSignIn, ShortLivedTokensAreRefreshedBeforeTheyRunOut) {
  if (!chromium_installed()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  SignInBed bed(std::chrono::seconds(120));  // less than the refresh margin
  ASSERT_EQ(bed.sign_in().at("errmsg"), "login imap server success");
  const int refreshes = bed.idp().refresh_grants();
  EXPECT_EQ(send_one(bed, "fresh token").at("errmsg"), "success") << bed.svc().log();
  EXPECT_EQ(bed.idp().refresh_grants(), refreshes + 1);
}

TEST(OAuthSignIn, RefusalsAndMistakesGetClearReplies) {
  SignInBed bed;
  // The provider's refusal comes back through the callback; the client hears it.
  const json::value started = bed.start();
  const std::string state(started.at("data").at("state").as_string());
  const auto page = bed.svc().get("/oauth_callback", {{"state", state},
                                                      {"error", "access_denied"},
                                                      {"error_description", "<b>the user declined</b>"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Sign-in failed"), std::string::npos) << page.body;
  // The page runs nothing, and no other page may frame it.
  EXPECT_EQ(page.header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
  EXPECT_NE(page.body.find("&lt;b&gt;the user declined&lt;/b&gt;"), std::string::npos) << page.body;
  const json::value refused = bed.status(state);
  EXPECT_EQ(refused.at("status"), 3);
  EXPECT_NE(std::string(refused.at("errmsg").as_string()).find("access_denied"), std::string::npos) << refused;
  EXPECT_EQ(bed.idp().code_grants(), 0);

  // A redirect with its fields twice still ends the sign-in with a page.
  const std::string twice(bed.start().at("data").at("state").as_string());
  const auto doubled = bed.svc().client().get("/oauth_callback?state=" + twice + "&error=a&error=b");
  EXPECT_NE(doubled.body.find("Sign-in failed"), std::string::npos) << doubled.body;
  EXPECT_EQ(bed.status(twice).at("status"), 3);

  struct Case {
    const char* label;
    mb_test::Fields fields;
    const char* errmsg_part;
  };
  const Case cases[] = {
      {"no provider for the domain", {{"account", "someone@nowhere.example"}, {"userid", "7"}, {"mail_setting", bed.setting()}},
       "no OAuth provider is configured for nowhere.example"},
      {"unknown provider named",
       {{"account", bed.user()}, {"userid", "7"}, {"mail_setting", bed.setting()}, {"provider", "elsewhere"}},
       "no OAuth provider named 'elsewhere'"},
      {"userid not a number", {{"account", bed.user()}, {"userid", "seven"}, {"mail_setting", bed.setting()}},
       "userid is not a whole number"},
      {"setting not JSON", {{"account", bed.user()}, {"userid", "7"}, {"mail_setting", "{"}}, "mail_setting is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const json::value r = bed.svc().post("/oauth_start", c.fields).json();
    EXPECT_EQ(r.at("status"), 0) << r;
    EXPECT_NE(std::string(r.at("errmsg").as_string()).find(c.errmsg_part), std::string::npos) << r;
  }
  EXPECT_EQ(bed.status("no-such-state").at("status"), 0);
  const auto unknown = bed.svc().get("/oauth_callback", {{"state", "no-such-state"}, {"code", "x"}});
  EXPECT_NE(unknown.body.find("unknown"), std::string::npos) << unknown.body;
}

}  // namespace
