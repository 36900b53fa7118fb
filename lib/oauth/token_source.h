#pragma once
// Where a mail connection gets the bearer token of an account that signs in
// with OAuth instead of a password. The IMAP and SMTP code only asks; the
// account decides when a token is still good and how to get a new one.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace mb::oauth {

// Both calls name the mail server the token is for, `host` as the
// connection was opened to it: a source bound to its provider's servers
// throws rather than give a token for any other, so a mail setting changed
// after the sign-in cannot send the token elsewhere.
class token_source {
 public:
  virtual ~token_source() = default;
  // A token that the provider considers good for a while yet (refreshed
  // first when it is about to run out). Throws when none can be had.
  virtual boost::asio::awaitable<std::string> current(std::string_view host) = 0;
  // A new token, after a server refused the current one. Throws when none
  // can be had (the refresh token was refused: the user must sign in again).
  virtual boost::asio::awaitable<std::string> renewed(std::string_view host) = 0;
};

}  // namespace mb::oauth
