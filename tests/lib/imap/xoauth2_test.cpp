// AUTHENTICATE XOAUTH2 on the connection itself, against a real Dovecot that
// checks bearer tokens at a real provider's introspection endpoint.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "harness/dovecot.h"
#include "harness/oauth_provider.h"
#include "harness/run_awaitable.h"
#include "imap/connection.h"
#include "imap/format.h"
#include "oauth/requests.h"

namespace {

using boost::asio::awaitable;

// "OK", or the failure's text.
std::string authenticate(std::uint16_t port, const std::string& user, const std::string& token, bool sasl_ir) {
  return mb::test::run_awaitable([&]() -> awaitable<std::string> {
    auto conn = co_await mb::imap::connection::open("localhost", port, mb::net::security::tls);
    try {
      co_await conn->execute(mb::imap::make_authenticate_command(
          "XOAUTH2", mb::oauth::xoauth2_initial_response(user, token), sasl_ir));
      // Signed in: the mailbox answers.
      co_await conn->execute(mb::imap::make_command("SELECT INBOX"));
      conn->abort("done");
      co_return std::string("OK");
    } catch (const mb::imap::command_error& e) {
      conn->abort("done");
      co_return std::string(e.what());
    }
  }());
}

TEST(ImapXoauth2, BearerTokensSignInWithAndWithoutInitialResponse) {
  mb::test::OAuthProvider idp;
  mb::test::Dovecot server(true, idp.url("/introspect"));
  const std::string user = "oauth.imap@example.test";
  const std::string token = idp.issue(user).access_token;
  struct Case {
    const char* label;
    std::string user;
    std::string token;
    bool sasl_ir;
    bool signs_in;
  };
  const Case cases[] = {
      {"initial response on the command", user, token, true, true},
      {"initial response after the first +", user, token, false, true},
      // The refusal comes as a "+" challenge first, which must get its empty line.
      {"a token that is no token", user, "not-a-token", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string outcome = authenticate(server.tls_port(), c.user, c.token, c.sasl_ir);
    if (c.signs_in) {
      EXPECT_EQ(outcome, "OK");
    } else {
      EXPECT_NE(outcome, "OK");
      EXPECT_EQ(outcome.find(c.token), std::string::npos) << "the token is never in a failure's text";
      EXPECT_NE(outcome.find("AUTHENTICATIONFAILED"), std::string::npos) << outcome;
    }
  }
}

}  // namespace
