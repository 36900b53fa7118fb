// A failure is never taken for success, and its text always reaches the
// client as UTF-8: a server's bare NO or BAD (no text at all) still names the
// command, and a reason in GBK or Latin-1 is decoded rather than turned into
// a complaint about the envelope. Scripted servers, since real ones do not
// answer like this on demand.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "handle/result_formatter.h"
#include "harness/run_awaitable.h"
#include "harness/scripted_server.h"
#include "harness/service.h"
#include "harness/stderr_capture.h"
#include "serivces/account_manager.h"
#include "serivces/mailproxy.h"

namespace {

namespace json = boost::json;
using boost::asio::awaitable;
using S = mb::test::ScriptedServer;

const std::string gbk_reason = "\xc3\xdc\xc2\xeb\xb4\xed\xce\xf3";  // 密码错误
const std::string latin1_reason = "Mot de passe expir\xe9";

TEST(ErrmsgText, AnyBytesBecomeReadableUtf8AndNeverEmpty) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"[AUTHENTICATIONFAILED] 密码错误", "[AUTHENTICATIONFAILED] 密码错误"},
      {"[AUTHENTICATIONFAILED] " + gbk_reason, "[AUTHENTICATIONFAILED] 密码错误"},
      {latin1_reason, "Mot de passe expiré"},
      {"caf\xe9 \xff", "café ÿ"},
      {"", "unknown failure"},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(errmsg_text(bytes), expected);
    // Whatever a route puts into errmsg is written as valid UTF-8.
    EXPECT_EQ(ResultFormatter(3, bytes).dumps(), R"({"status": 3, "errmsg": ")" +
                                                      (bytes.empty() ? std::string() : expected) +
                                                      R"(", "data": null})");
  }
}

// Each mailbox operation against a server that refuses one command without
// a word: the operation fails, and its text names the command.
TEST(BareRefusals, EveryOperationFailsWithATextNamingTheCommand) {
  config::set_allow_plain_login(true);  // the scripted peers speak no TLS
  struct Reset {
    ~Reset() { config::set_allow_plain_login(false); }
  } reset;
  const std::vector<S::Step> login = {S::send("* OK [CAPABILITY IMAP4rev1 UIDPLUS] hi\r\n"), S::expect(),
                                      S::send("{tag} OK in\r\n")};
  const std::vector<S::Step> selected = {S::expect(), S::send("* 3 EXISTS\r\n{tag} OK [READ-WRITE] in\r\n")};
  struct Case {
    const char* name;
    std::vector<std::vector<S::Step>> script;
    std::function<awaitable<std::string>(MailProxy&)> operation;  // the outcome's text
    std::string expected;
  };
  auto failure_of = [](std::function<awaitable<void>(MailProxy&)> op) {
    return [op](MailProxy& proxy) -> awaitable<std::string> {
      std::string text = "succeeded";
      try {
        co_await op(proxy);
      } catch (const std::exception& e) {
        text = e.what();
      }
      co_return text;
    };
  };
  const std::vector<Case> cases = {
      {"SELECT", {{S::expect(), S::send("{tag} NO\r\n")}},
       failure_of([](MailProxy& p) -> awaitable<void> { co_await p.queryMailList("INBOX", 1, 51, false); }),
       "SELECT failed: NO"},
      {"FETCH", {selected, {S::expect(), S::send("{tag} BAD\r\n")}},
       failure_of([](MailProxy& p) -> awaitable<void> { co_await p.queryMailDetail("INBOX", 2); }),
       "UID FETCH failed: BAD"},
      {"COPY to another folder", {selected, {S::expect(), S::send("{tag} NO\r\n")}},
       failure_of([](MailProxy& p) -> awaitable<void> { co_await p.moveToOther("INBOX", "Archive", 2); }),
       "UID COPY failed: NO"},
      {"COPY to the trash", {selected, {S::expect(), S::send("{tag} NO\r\n")}},
       [](MailProxy& p) -> awaitable<std::string> { co_return co_await p.moveToTrash("INBOX", "Trash", 2); },
       "UID COPY failed: NO"},
      {"STORE of a deletion", {selected, {S::expect(), S::send("{tag} NO\r\n")}},
       failure_of([](MailProxy& p) -> awaitable<void> { co_await p.deleteMessage("INBOX", 2); }),
       "UID STORE failed: NO"},
      {"EXPUNGE", {selected, {S::expect(), S::send("{tag} OK stored\r\n"), S::expect(), S::send("{tag} BAD\r\n")}},
       failure_of([](MailProxy& p) -> awaitable<void> { co_await p.deleteMessage("INBOX", 2); }),
       "UID EXPUNGE failed: BAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<S::Step> script = login;
    for (const auto& part : c.script) script.insert(script.end(), part.begin(), part.end());
    script.push_back(S::hang());
    S server(script);
    std::string outcome;
    mb::test::run_awaitable([&]() -> awaitable<void> {
      auto result = std::make_shared<ConnResult>(co_await boost::asio::this_coro::executor);
      loginImap(Account(-1, "u@x.test", "pw", "", 0, "127.0.0.1", server.port(), false, false, "x.test"), result);
      MailProxy proxy(co_await result->wait());
      outcome = co_await c.operation(proxy);
    }());
    EXPECT_EQ(outcome, c.expected);
  }
}

// A server without UIDPLUS cannot expunge one message alone: the plain
// EXPUNGE goes out, and the log says what it may take with it.
TEST(BareRefusals, WithoutUidplusDeletingSendsAPlainExpungeAndSaysSo) {
  config::set_allow_plain_login(true);
  struct Reset {
    ~Reset() { config::set_allow_plain_login(false); }
  } reset;
  S server({S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::expect(), S::send("{tag} OK in\r\n"),
            S::expect(), S::send("* 3 EXISTS\r\n{tag} OK [READ-WRITE] in\r\n"),
            S::expect(), S::send("{tag} OK stored\r\n"),
            S::expect(), S::send("* 2 EXPUNGE\r\n{tag} OK expunged\r\n"), S::hang()});
  mb::test::StderrCapture log;
  mb::test::run_awaitable([&]() -> awaitable<void> {
    auto result = std::make_shared<ConnResult>(co_await boost::asio::this_coro::executor);
    loginImap(Account(-1, "u@x.test", "pw", "", 0, "127.0.0.1", server.port(), false, false, "x.test"), result);
    MailProxy proxy(co_await result->wait());
    co_await proxy.deleteMessage("INBOX", 2);
  }());
  const std::vector<std::string> expected = {"LOGIN \"u@x.test\" \"pw\"", "SELECT INBOX",
                                             "UID STORE 2 +FLAGS.SILENT (\\Deleted)", "EXPUNGE"};
  EXPECT_EQ(server.commands(), expected);
  EXPECT_NE(log.text().find("server lacks UIDPLUS"), std::string::npos) << log.text();
}

// The routes that report a failed login in status 3 (and the one that uses
// status 0) carry the server's reason, decoded, or the command's name.
TEST(BareRefusals, LoginRoutesReportTheServersReasonAsUtf8) {
  mb_test::ServiceOptions options;
  options.env = {{"MAILBACKEND_ALLOW_PLAIN_LOGIN", "1"}};
  mb_test::Service svc(options);
  struct Case {
    std::string answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"{tag} NO\r\n", "LOGIN failed: NO"},
      {"{tag} BAD\r\n", "LOGIN failed: BAD"},
      {"{tag} NO [AUTHENTICATIONFAILED] " + gbk_reason + "\r\n", "[AUTHENTICATIONFAILED] 密码错误"},
      {"{tag} NO " + latin1_reason + "\r\n", "Mot de passe expiré"},
  };
  for (const auto& c : cases) {
    for (const char* route : {"/auth_login", "/edit_setting_pwd"}) {
      SCOPED_TRACE(std::string(route) + " " + c.expected);
      S server({S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::expect(), S::send(c.answer), S::hang()});
      json::object setting{{"id", 1},
                           {"imap_server_host", "127.0.0.1"},
                           {"imap_server_port", server.port()},
                           {"smtp_server_host", "127.0.0.1"},
                           {"smtp_server_port", 25},
                           {"exchange_server", 0},
                           {"enable_starttls", 0}};
      const json::value v = svc.post(route, {{"account", "u@x.test"},
                                             {"userid", "7"},
                                             {"id", "1"},
                                             {"pwd", "pw"},
                                             {"mail_setting", json::serialize(setting)}})
                                .json();
      EXPECT_EQ(v.at("status"), 3) << v;
      EXPECT_EQ(std::string(v.at("errmsg").as_string()), c.expected) << v;
    }
  }
}

}  // namespace
