/*
 * Checks the text side of the OAuth code, with strings in and strings or parsed values out and no
 * network exchange. The request tests compare whole URLs and bodies, so the order of the
 * parameters and their percent-encoding are fixed as well. They start from one sample provider,
 * returned by value, so a test can change its copy without touching the others. The reply and
 * configuration tests run tables in which a row either yields the listed values or must raise an
 * error with the listed code or word.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "oauth/pkce.h"
#include "oauth/providers.h"
#include "oauth/requests.h"

namespace {

using namespace mb::oauth;

TEST(Pkce, ChallengeIsUnpaddedBase64UrlOfSha256) {
  // Expected value from `openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '='`.
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K9uhvHeGfD9Tv6Iz3hi8aNgWFQ"),
            "2qyWmGPTPx1q_ckumLIlce286fTJQZYQgjIazWUxh3Q");
  const pkce_pair pair = make_pkce();
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters; padding would make
  // it 44.
  EXPECT_EQ(pair.verifier.size(), 43u) << "32 random bytes, unpadded";
  EXPECT_EQ(pair.verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The hash is taken over the verifier's text, not over the random bytes behind it, because the
  // text is what the token request later sends.
  EXPECT_EQ(pair.challenge, s256_challenge(pair.verifier));
  EXPECT_NE(make_pkce().verifier, pair.verifier);
}

TEST(Xoauth2, InitialResponse) {
  // The worked example of the mechanism's public description.
  EXPECT_EQ(xoauth2_initial_response("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
            "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNr"
            "QmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
}

// The blank in the client id and the colon and slashes in the second scope are there to show up as
// %20, %3A and %2F in the expected strings.
provider test_provider() {
  return provider{"test", "app id", "", "https://id.example/authorize", "https://id.example/token",
                  {"offline_access", "https://mail.example/IMAP"}, {"example.test"}, {}};
}

TEST(AuthorizationUrl, CarriesEveryFieldEncoded) {
  // Encoding works on UTF-8 bytes: the one character before the @ becomes the three escapes
  // %E5%BC%A0. The scopes are joined by a blank, sent as %20.
  EXPECT_EQ(authorization_url(test_provider(), "http://127.0.0.1:9898/oauth_callback", "st/1", "ch", "张@example.test"),
            "https://id.example/authorize?response_type=code&client_id=app%20id"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9898%2Foauth_callback"
            "&scope=offline_access%20https%3A%2F%2Fmail.example%2FIMAP&state=st%2F1"
            "&code_challenge=ch&code_challenge_method=S256&login_hint=%E5%BC%A0%40example.test");
  provider with_query = test_provider();
  with_query.authorization_endpoint = "https://id.example/authorize?tenant=x";
  // An endpoint that already has a query gets its first parameter after "&", not after a second
  // "?", and keeps what it had.
  EXPECT_EQ(authorization_url(with_query, "r", "s", "c", "").rfind("https://id.example/authorize?tenant=x&response_type=code", 0), 0u);
}

TEST(TokenRequests, FormBodies) {
  provider p = test_provider();
  // A bare "+" in a form body would be read as a blank, so "c+1" has to travel as "c%2B1".
  EXPECT_EQ(code_grant_body(p, "c+1", "http://127.0.0.1:1/cb", "v"),
            "grant_type=authorization_code&code=c%2B1&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcb"
            "&code_verifier=v&client_id=app%20id");
  p.client_secret = "s&t";
  // The refresh body carries the scopes, which the code grant above does not. A secret is appended
  // last, and its "&" becomes %26 so that it does not start a new field.
  EXPECT_EQ(refresh_grant_body(p, "rt"),
            "grant_type=refresh_token&refresh_token=rt&scope=offline_access%20https%3A%2F%2Fmail.example%2FIMAP"
            "&client_id=app%20id&client_secret=s%26t");
}

TEST(TokenResponse, GrantsAndRefusals) {
  struct Case {
    const char* body;
    const char* access;      // nullptr: refused
    const char* refresh;
    long expires;
    const char* error_code;
  };
  // A lifetime that is absent or negative counts as 3600 s, and one above 86400 is cut to that:
  // 86401 gives 86400. Fractions are dropped, so 1800.5 gives 1800, and digits in a string are
  // accepted. The token type may be absent and its case does not matter, but another type is
  // refused. A provider's own error code is passed on; other unusable replies become
  // invalid_response.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":600,"token_type":"Bearer"})", "a", "r", 600, ""},
      {R"({"access_token":"a","expires_in":"900","token_type":"bearer"})", "a", "", 900, ""},
      {R"({"access_token":"a"})", "a", "", 3600, ""},
      {R"({"access_token":"a","expires_in":-5})", "a", "", 3600, ""},
      // Lifetimes past what the clock's arithmetic holds, in each form.
      {R"({"access_token":"a","expires_in":9223372036854775807})", "a", "", 86400, ""},
      {R"({"access_token":"a","expires_in":18446744073709551615})", "a", "", 86400, ""},
      {R"({"access_token":"a","expires_in":"99999999999999999999999"})", "a", "", 86400, ""},
      {R"({"access_token":"a","expires_in":1e300})", "a", "", 86400, ""},
      {R"({"access_token":"a","expires_in":86401})", "a", "", 86400, ""},
      {R"({"access_token":"a","expires_in":1800.5})", "a", "", 1800, ""},
      {R"({"error":"invalid_grant","error_description":"revoked"})", nullptr, "", 0, "invalid_grant"},
      {R"({"access_token":"a","token_type":"MAC"})", nullptr, "", 0, "invalid_response"},
      {R"({"token_type":"Bearer"})", nullptr, "", 0, "invalid_response"},
      {"<html>bad gateway</html>", nullptr, "", 0, "invalid_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.access != nullptr) {
      const token_grant g = parse_token_response(c.body);
      EXPECT_EQ(g.access_token, c.access);
      EXPECT_EQ(g.refresh_token, c.refresh);
      EXPECT_EQ(g.expires_in, c.expires);
    } else {
      try {
        parse_token_response(c.body);
        ADD_FAILURE() << "accepted";
      } catch (const token_error& e) {
        EXPECT_EQ(e.code(), c.error_code);
      }
    }
  }
}

TEST(ProviderRegistry, BuiltInsNeedOnlyAClientId) {
  const registry r = registry::parse(R"({"providers": [
      {"name": "microsoft", "client_id": "ms-app"},
      {"name": "google", "client_id": "g-app", "client_secret": "g-secret", "domains": ["Gmail.com"]},
      {"name": "corp", "client_id": "c", "authorization_endpoint": "https://id.corp/a",
       "token_endpoint": "https://id.corp/t", "scopes": ["mail"], "domains": ["corp.example"],
       "mail_hosts": ["Mail.Corp.Example."]}]})");
  // An assertion that stops the test, because the next line dereferences the pointer.
  ASSERT_NE(r.by_name("microsoft"), nullptr);
  EXPECT_EQ(r.by_name("microsoft")->token_endpoint, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
  // Domains match without regard to case, and both lookups return the same pointer, so they share
  // one stored entry.
  EXPECT_EQ(r.for_address("Someone@HOTMAIL.com"), r.by_name("microsoft"));
  EXPECT_EQ(r.for_address("a@gmail.com")->client_secret, "g-secret");
  EXPECT_EQ(r.for_address("a@googlemail.com"), nullptr) << "the file's domains replace the built-in ones";
  EXPECT_EQ(r.for_address("x@corp.example")->name, "corp");
  // Tokens stay with the mail servers the provider brings or the file lists.
  EXPECT_EQ(r.by_name("google")->mail_hosts, (std::vector<std::string>{"imap.gmail.com", "smtp.gmail.com"}));
  // Host names from the file are stored in lower case and without the trailing dot, so
  // "Mail.Corp.Example." becomes "mail.corp.example".
  EXPECT_EQ(r.by_name("corp")->mail_hosts, std::vector<std::string>{"mail.corp.example"});
  // An address without an @ has no domain to look up and gives null, not an error.
  EXPECT_EQ(r.for_address("nobody"), nullptr);
  EXPECT_EQ(r.by_name("microsoft-work"), nullptr) << "only what the operator registered";
  // Google hands out a refresh token only when asked for offline access.
  const std::string google = authorization_url(*r.by_name("google"), "http://127.0.0.1:1/oauth_callback", "s", "c", "");
  EXPECT_NE(google.find("&access_type=offline&prompt=consent"), std::string::npos) << google;
}

TEST(ProviderRegistry, RefusesWhatCannotWork) {
  // Each pair holds a configuration and a word the error must contain, so that the operator learns
  // which field to correct. A built-in name lacks only its client id, while "own" must bring its
  // endpoints too, and those must use https.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "providers"},
      {"{\"providers\": {}}", "providers"},
      {"{\"providers\": [{\"name\": \"google\"}]}", "client_id"},
      {"{\"providers\": [{\"client_id\": \"x\"}]}", "name"},
      {"{\"providers\": [{\"name\": \"own\", \"client_id\": \"x\"}]}", "authorization_endpoint"},
      {"{\"providers\": [{\"name\": \"own\", \"client_id\": \"x\", \"authorization_endpoint\": \"http://id/a\", "
       "\"token_endpoint\": \"https://id/t\"}]}",
       "https://"},
      {"{\"providers\": [{\"name\": \"google\", \"client_id\": 5}]}", "client_id"},
      {"{\"providers\": [{\"name\": \"google\", \"client_id\": \"x\", \"domains\": \"gmail.com\"}]}", "domains"},
      {"{\"providers\": [{\"name\": \"google\", \"client_id\": \"x\", \"mail_hosts\": [1]}]}", "mail_hosts"},
      {"not json", "JSON"},
  };
  for (const auto& [text, mention] : cases) {
    SCOPED_TRACE(text);
    try {
      registry::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const config_error& e) {
      EXPECT_NE(std::string(e.what()).find(mention), std::string::npos) << e.what();
    }
  }
}

}  // namespace
