#pragma once
// Adding an account that signs in through the browser (OAuth 2.0 with PKCE
// and a loopback redirect, as desktop mail programs do):
//   /oauth_start     the client gets the provider's sign-in URL to open in
//                    the system browser, and a state to poll with;
//   /oauth_callback  the browser comes back with a code; the service trades
//                    it for tokens, logs in to IMAP with XOAUTH2, stores the
//                    account as /auth_login does, and shows a short page;
//   /oauth_status    the client asks how the sign-in of a state ended: what
//                    /auth_login would have replied.
#include "handle/base_handler.h"

// /oauth_start: account, userid, mail_setting as /auth_login, optional
// provider (else the one serving the address's domain). Status 1 with
// {"url", "state"}; status 0 when no provider fits or the arguments are not
// usable; status 3 "已存在此邮箱，请勿重新添加" as /auth_login.
class OAuthStart : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> post() override;
};

// /oauth_callback: state, and code or error (the provider's redirect).
// Answers with an HTML page; its outcome is kept for /oauth_status.
class OAuthCallback : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> post() override;
};

// /oauth_status: state. Status 1 with {"pending": true} while the browser
// has not come back or the sign-in is still being finished; then the reply
// /auth_login would have given (status 3); status 0 for a state that is
// unknown or has expired.
class OAuthStatus : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> post() override;
};
