#pragma once
// The texts of an OAuth 2.0 authorization-code sign-in (RFC 6749 with PKCE,
// RFC 8252 for a loopback redirect) and of the XOAUTH2 SASL mechanism, as
// pure functions: the sockets live elsewhere.
#include <optional>
#include <string>
#include <string_view>

#include "oauth/providers.h"

namespace mb::oauth {

// The URL the user's browser opens: response_type=code, the client id, the
// redirect, the scopes, state, the S256 challenge and the address as
// login_hint.
std::string authorization_url(const provider& p, std::string_view redirect_uri, std::string_view state,
                              std::string_view challenge, std::string_view login_hint);

// Form bodies for the token endpoint.
std::string code_grant_body(const provider& p, std::string_view code, std::string_view redirect_uri,
                            std::string_view verifier);
std::string refresh_grant_body(const provider& p, std::string_view refresh_token);

// The longest an access token is taken to last, whatever the provider says:
// providers give an hour, and a day is far beyond any, yet well inside what
// the clock's arithmetic holds.
inline constexpr long max_token_lifetime = 24 * 3600;

struct token_grant {
  std::string access_token;
  std::string refresh_token;  // empty when the provider kept the old one
  long expires_in = 3600;     // seconds, 1 to max_token_lifetime
};

// The token endpoint's JSON answer. Throws token_error with the provider's
// error code and description (never a token) when it is an error or unusable.
class token_error : public std::runtime_error {
 public:
  token_error(std::string code, const std::string& text) : std::runtime_error(text), code_(std::move(code)) {}
  // "invalid_grant" means the refresh token is no longer good: sign in again.
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};
token_grant parse_token_response(std::string_view body);

// base64 of "user=<user>^Aauth=Bearer <token>^A^A", the XOAUTH2 initial
// response for IMAP AUTHENTICATE and SMTP AUTH.
std::string xoauth2_initial_response(std::string_view user, std::string_view access_token);

}  // namespace mb::oauth
