#pragma once
// A private OAuth 2.0 provider for tests (tests/harness/oauth_provider.py
// under /usr/bin/python3): https://localhost:PORT with the certificate of the
// harness's throwaway CA, so the product's normal TLS verification trusts it.
// Authorization redirects at once; tokens, refresh and RFC 7662
// introspection behave as a real provider's, and the test can expire every
// access token or revoke every refresh token. Stopped when destroyed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness/temp_dir.h"

namespace mb_test {
class ChildProcess;
}

namespace mb::test {

class OAuthProvider {
 public:
  // `lifetime`: the expires_in of every access token issued.
  explicit OAuthProvider(std::chrono::seconds lifetime = std::chrono::seconds(3600));
  ~OAuthProvider();
  OAuthProvider(const OAuthProvider&) = delete;
  OAuthProvider& operator=(const OAuthProvider&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://localhost:PORT" + path.
  std::string url(const std::string& path) const;

  struct Tokens {
    std::string access_token;
    std::string refresh_token;
  };
  // Tokens for `user` as a finished sign-in would give them, without the browser.
  Tokens issue(const std::string& user) const;
  // Every access token issued so far stops being active.
  void expire_access_tokens() const;
  // Every refresh token issued so far stops working.
  void revoke_refresh_tokens() const;
  // From now on the token endpoint sends its answers one byte every `interval`.
  void trickle(std::chrono::milliseconds interval) const;
  // Every access and refresh token handed out so far, revoked ones included.
  std::vector<std::string> issued_tokens() const;
  // How many code and refresh grants were made.
  int code_grants() const;
  int refresh_grants() const;

 private:
  std::string admin(const std::string& path) const;

  mb_test::TempDir dir_{"mb-oauth"};
  std::unique_ptr<mb_test::ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace mb::test
