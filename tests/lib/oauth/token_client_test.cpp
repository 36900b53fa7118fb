#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "harness/dovecot.h"
#include "harness/oauth_provider.h"
#include "harness/run_awaitable.h"
#include "oauth/pkce.h"
#include "oauth/providers.h"
#include "oauth/requests.h"
#include "oauth/token_client.h"

namespace {

using namespace mb::oauth;

TEST(HttpsUrl, Parts) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    std::uint16_t port;
    const char* target;
  };
  const Case cases[] = {
      {"https://login.example/oauth2/token", true, "login.example", 443, "/oauth2/token"},
      {"HTTPS://id.example:8443", true, "id.example", 8443, "/"},
      {"https://id.example?x=1", true, "id.example", 443, "/?x=1"},
      {"https://[::1]:9/t", true, "::1", 9, "/t"},
      {"http://id.example/t", false, "", 0, ""},
      {"https://id.example:0/t", false, "", 0, ""},
      {"https://id.example:70000/t", false, "", 0, ""},
      {"https://user@id.example/t", false, "", 0, ""},
      {"https:///t", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto u = parse_https_url(c.url);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!u) continue;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

// The whole grant against a real provider over verified TLS: the code comes
// from the authorization redirect, the verifier must match the challenge, the
// refresh token gives a new access token, and a revoked one is refused.
TEST(TokenClient, CodeAndRefreshGrantsAgainstAProvider) {
  mb::test::test_ca();  // points SSL_CERT_FILE at the throwaway CA
  mb::test::OAuthProvider idp;
  const provider p{"test", "client-1", "", idp.url("/authorize"), idp.url("/token"), {"mail"}, {"example.test"}, {}};
  const pkce_pair pkce = make_pkce();
  const std::string redirect = "http://127.0.0.1:9/oauth_callback";
  const std::string url = authorization_url(p, redirect, "st", pkce.challenge, "u@example.test");

  // Follows the authorization redirect the way a browser would and reads the code.
  auto authorize = [&] {
    const std::string cmd = "curl -s --cacert '" + mb::test::test_ca().ca_cert +
                            "' -o /dev/null -w '%{redirect_url}' '" + url + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    char line[1024] = {};
    const std::string location = pipe != nullptr && fgets(line, sizeof line, pipe) ? line : "";
    if (pipe != nullptr) pclose(pipe);
    const auto at = location.find("code=");
    EXPECT_NE(at, std::string::npos) << location;
    return at == std::string::npos ? std::string() : location.substr(at + 5, location.find('&', at) - at - 5);
  };
  auto exchange = [&](std::string body) { return mb::test::run_awaitable(post_form(p.token_endpoint, std::move(body))); };

  const http_reply wrong = exchange(code_grant_body(p, authorize(), redirect, "not-the-verifier-0123456789-0123456789-abc"));
  EXPECT_EQ(wrong.status, 400u);
  EXPECT_THROW(parse_token_response(wrong.body), token_error);

  const http_reply ok = exchange(code_grant_body(p, authorize(), redirect, pkce.verifier));
  ASSERT_EQ(ok.status, 200u) << ok.body;
  const token_grant first = parse_token_response(ok.body);
  EXPECT_FALSE(first.access_token.empty());
  ASSERT_FALSE(first.refresh_token.empty());
  EXPECT_EQ(idp.code_grants(), 1);

  const token_grant renewed = parse_token_response(exchange(refresh_grant_body(p, first.refresh_token)).body);
  EXPECT_NE(renewed.access_token, first.access_token);
  EXPECT_EQ(idp.refresh_grants(), 1);

  idp.revoke_refresh_tokens();
  try {
    parse_token_response(exchange(refresh_grant_body(p, first.refresh_token)).body);
    ADD_FAILURE() << "a revoked refresh token was accepted";
  } catch (const token_error& e) {
    EXPECT_EQ(e.code(), "invalid_grant");
  }
}

// An endpoint that answers a byte now and then (every 20 s against the real
// deadline of 60 s; here every 200 ms against 1 s) never trips a time-out
// per read: only the one deadline of the whole exchange ends it.
TEST(TokenClient, OneDeadlineForTheWholeExchange) {
  mb::test::test_ca();
  mb::test::OAuthProvider idp;
  const provider p{"test", "client-1", "", idp.url("/authorize"), idp.url("/token"), {"mail"}, {"example.test"}, {}};
  const std::string refresh = idp.issue("u@example.test").refresh_token;
  idp.trickle(std::chrono::milliseconds(200));
  try {
    const http_reply reply =
        mb::test::run_awaitable(post_form(p.token_endpoint, refresh_grant_body(p, refresh), std::chrono::seconds(1)));
    ADD_FAILURE() << "a reply that took " << reply.body.size() << " bytes at 200 ms each came in within 1 s";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no whole answer from the token endpoint within 1 s");
  }
}

TEST(TokenClient, RefusesWhatItCannotTrust) {
  mb::test::test_ca();
  mb::test::OAuthProvider idp;
  // The provider's certificate names localhost only: 127.0.0.1 fails the host check.
  const std::string by_address = "https://127.0.0.1:" + std::to_string(idp.port()) + "/token";
  EXPECT_ANY_THROW(mb::test::run_awaitable(post_form(by_address, "grant_type=refresh_token")));
  EXPECT_ANY_THROW(mb::test::run_awaitable(post_form("http://localhost:" + std::to_string(idp.port()) + "/token", "")));
}

}  // namespace
