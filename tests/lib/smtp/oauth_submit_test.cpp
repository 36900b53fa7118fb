// Submission with an OAuth bearer token against a real aiosmtpd that checks
// tokens at a real provider's introspection endpoint.
#include <gtest/gtest.h>

#include <string>

#include "harness/oauth_provider.h"
#include "harness/run_awaitable.h"
#include "harness/smtp_server.h"
#include "smtp/client.h"

namespace {

using mb::test::SmtpServer;

// The same envelope is submitted twice, before and after its token expires, so the token's state
// is the only difference between success and refusal. A token issued to another user is tried
// last.
TEST(SmtpOAuth, TokenSignsInAndExpiredTokenIsRefused) {
  mb::test::OAuthProvider idp;
  // The server's own account is one the envelope never uses, so a sign-in can succeed only through
  // the token and the introspection endpoint.
  SmtpServer server({.tls = SmtpServer::Tls::starttls_required, .auth = true, .user = "nobody",
                     .password = "unused", .lmtp_port = 0, .refuse = {}},
                    idp.url("/introspect"));
  const std::string user = "oauth.user@example.test";
  mb::smtp::envelope env;
  env.user = user;
  env.access_token = idp.issue(user).access_token;
  env.sender = user;
  env.recipients = {"to@example.test"};
  env.message = "Subject: signed in with a token\r\n\r\nhello\r\n";

  testing::internal::CaptureStderr();
  mb::test::run_awaitable(mb::smtp::submit("localhost", server.port(), env));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_EQ(server.messages()[0].login, user);
  EXPECT_TRUE(server.messages()[0].tls);
  EXPECT_EQ(log.find(env.access_token), std::string::npos) << "the token is never logged";

  idp.expire_access_tokens();
  try {
    mb::test::run_awaitable(mb::smtp::submit("localhost", server.port(), env));
    // ADD_FAILURE records the failure without throwing, so the catch below does not see it.
    ADD_FAILURE() << "an expired token was accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("refused the sign-in token"), std::string::npos) << e.what();
  }
  // Still the one message from the first submission: a refused sign-in delivers nothing.
  EXPECT_EQ(server.messages().size(), 1u);

  // Another user's token does not sign in as this one.
  env.access_token = idp.issue("someone.else@example.test").access_token;
  // Here the token itself is fresh; only its owner differs from env.user.
  EXPECT_ANY_THROW(mb::test::run_awaitable(mb::smtp::submit("localhost", server.port(), env)));
}

}  // namespace
