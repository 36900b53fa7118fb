// The connection's command handling for answers a real server rarely gives:
// an oversized literal, APPEND refused before or accepted after "+", a
// command issued after the loss.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "config/config.h"
#include "harness/run_awaitable.h"
#include "harness/scripted_server.h"
#include "serivces/account_manager.h"
#include "serivces/imap.h"

namespace {

using boost::asio::awaitable;
using S = mb::test::ScriptedServer;

TEST(ImapConnection, FailuresStayWithTheirCommand) {
  S server({S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::expect(), S::send("{tag} OK in\r\n"),
            // A literal over the bound: only this FETCH fails.
            S::expect(),
            S::send("* 1 FETCH (UID 1 RFC822 {20}\r\n01234567890123456789)\r\n{tag} OK done\r\n"),
            S::expect(), S::send("* 2 EXPUNGE\r\n{tag} OK expunged\r\n"),
            // APPEND refused instead of "+": its literal is never sent.
            S::expect(), S::send("{tag} NO [TRYCREATE] no such folder\r\n"),
            // APPEND accepted: the literal follows the "+".
            S::expect(), S::send("+ go\r\n"), S::expect_data(),
            S::send("{tag} OK [APPENDUID 1 9] appended\r\n"),
            S::expect(), S::close()});
  mb::imap::connection_options options;
  options.parser_limits.max_literal = 10;
  // The per-command budget would follow the literal bound down to 20 bytes;
  // this test is about the literal bound alone.
  options.max_command_bytes = 1 << 20;
  // The scripted peer speaks no TLS.
  config::set_allow_plain_login(true);
  struct Reset {
    ~Reset() { config::set_allow_plain_login(false); }
  } reset;
  std::vector<std::string> outcomes;
  mb::test::run_awaitable([&]() -> awaitable<void> {
    auto result = std::make_shared<ConnResult>(co_await boost::asio::this_coro::executor);
    loginImap(Account(-1, "u@x.test", "pw", "", 0, "127.0.0.1", server.port(), false, false, "x"),
              result, options);
    auto client = co_await result->wait();
    auto attempt = [&](auto step) -> awaitable<void> {
      try {
        co_await step();
        outcomes.push_back("ok");
      } catch (const mb::imap::command_error& e) {
        outcomes.push_back(e.what());
      }
    };
    co_await attempt([&]() -> awaitable<void> { co_await client->fetch("1", "(UID RFC822)", true); });
    co_await attempt([&]() -> awaitable<void> { co_await client->expunge(); });
    co_await attempt([&]() -> awaitable<void> { co_await client->append("Nope", "x y"); });
    co_await attempt([&]() -> awaitable<void> { co_await client->append("Drafts", "Subject: hi"); });
    co_await attempt([&]() -> awaitable<void> { co_await client->expunge(); });
    co_await attempt([&]() -> awaitable<void> { co_await client->expunge(); });
  }());
  const std::vector<std::string> expected_outcomes = {
      "answer to UID FETCH 1 (UID RFC822) holds a literal over the limit of 10 bytes",
      "ok",
      "[TRYCREATE] no such folder",
      "ok",
      "connection closed by peer",
      "connection closed by peer",
  };
  EXPECT_EQ(outcomes, expected_outcomes);
  const std::vector<std::string> expected_wire = {
      "LOGIN \"u@x.test\" \"pw\"", "UID FETCH 1 (UID RFC822)", "EXPUNGE", "APPEND Nope () {3}",
      "APPEND Drafts () {11}", "Subject: hi", "EXPUNGE"};
  EXPECT_EQ(server.commands(), expected_wire);
}

}  // namespace
