// An account's OAuth sign-in as the mail connections ask it for tokens: only
// for its provider's mail servers, and for no longer than the clock holds.
#include "serivces/oauth_credential.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "harness/run_awaitable.h"
#include "oauth/providers.h"

namespace {

using mb::oauth::provider;

provider named(const std::string& name) {
  // An unreachable token endpoint: a test that needed a refresh would fail.
  provider p = mb::oauth::builtin_provider(name).value_or(provider{name, "", "", "", "", {}, {}, {}});
  p.client_id = "app";
  p.token_endpoint = "https://127.0.0.1:1/token";
  return p;
}

provider custom_with_hosts() {
  provider p = named("corp");
  p.mail_hosts = {"mail.corp.example"};
  return p;
}

TEST(OAuthCredential, BearerTokensGoOnlyToTheProvidersMailHosts) {
  struct Case {
    provider p;
    const char* host;
    bool given;
  };
  const Case cases[] = {
      {named("google"), "imap.gmail.com", true},
      {named("google"), "SMTP.Gmail.com.", true},
      {named("google"), "imap.gmail.com.evil.example", false},
      {named("google"), "outlook.office365.com", false},
      {named("microsoft"), "outlook.office365.com", true},
      {named("microsoft"), "smtp-mail.outlook.com", true},
      {named("microsoft"), "imap.gmail.com", false},
      {named("microsoft-work"), "smtp.office365.com", true},
      {named("microsoft-work"), "127.0.0.1", false},
      {custom_with_hosts(), "mail.corp.example", true},
      {custom_with_hosts(), "mail.corp.example.net", false},
      {named("corp"), "anything.example", true},  // a provider that lists none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.name + " to " + c.host);
    OAuthCredential credential("u@example.com", c.p, "refresh-1");
    credential.adopt({"access-1", "", 3600});
    std::string token, refusal;
    try {
      token = mb::test::run_awaitable(credential.current(c.host));
    } catch (const std::runtime_error& e) {
      refusal = e.what();
    }
    if (c.given) {
      EXPECT_EQ(token, "access-1") << refusal;
      continue;
    }
    EXPECT_TRUE(token.empty());
    EXPECT_NE(refusal.find(std::string("is not sent to ") + c.host), std::string::npos) << refusal;
    // Not even a new token is fetched for it.
    EXPECT_THROW(mb::test::run_awaitable(credential.renewed(c.host)), std::runtime_error);
  }
}

TEST(OAuthCredential, AnEndlessLifetimeDoesNotWrapTheClock) {
  // A lifetime that wrapped would read as long expired and ask the
  // (unreachable) endpoint for a new token.
  OAuthCredential credential("u@gmail.com", named("google"), "refresh-1");
  credential.adopt({"access-1", "", LONG_MAX});
  EXPECT_EQ(mb::test::run_awaitable(credential.current("imap.gmail.com")), "access-1");
}

}  // namespace
