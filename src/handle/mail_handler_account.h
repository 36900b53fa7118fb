#pragma once
// Account routes: register the stored accounts of a CRM user (/login), add a
// verified new account (/auth_login), change a password or the server
// settings after a test login (/change_pwd, /edit_setting_pwd), and remove an
// account with its folders, titles and orphaned contents (/del_account).
// None of them uses the IMAP-backed frame: they run online and offline alike.
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "handle/base_handler.h"

class AccountManager;
class MailDao;
class OAuthCredential;

// /login: sets the online flag from `outline`, registers the user's stored
// accounts that are not registered yet (no login), replies their records.
class LoginHandle : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> task() override;
};

// /auth_login: status 3 in every case but a missing argument.
class AuthLoginHandler : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> post() override;
};

// /change_pwd: the registered account logs in with the new password before it
// is stored; a failed login puts the old one back.
class ChangePwdHandler : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> post() override;
};

// /edit_setting_pwd: a test login with the new settings and password, then
// both are stored. The registry is not touched.
class EditSettingPwd : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> post() override;
};

// /del_account
class DelAccountHandler : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> post() override;
};

// What /auth_login does with its arguments, shared with the browser sign-in:
// refuses an address already stored (status 3), logs the account in (throws
// the login's failure), stores it (its password sealed, or for `oauth` the
// sealed refresh token), registers it, stores the setting, fetches its
// folders, and replies status 3 with the stored record.
boost::asio::awaitable<ResultFormatter> add_verified_account(MailDao& dao, AccountManager& accounts, std::string address,
                                                             std::string userid, boost::json::object setting,
                                                             std::string password,
                                                             std::shared_ptr<OAuthCredential> oauth);

// An OAuth account's stored sign-in ("oauth1:…") as a credential whose
// rotated refresh tokens are stored again. Throws when it does not decrypt.
std::shared_ptr<OAuthCredential> restore_oauth_sign_in(MailDao& dao, int64_t account_id, const std::string& address,
                                                       const std::string& stored);
// From now on a new refresh token of `oauth` replaces the stored one of the
// account with that id.
void keep_refresh_token_stored(MailDao& dao, OAuthCredential& oauth, int64_t account_id);

// The argument checks /auth_login makes, for the routes that share its work.
// Each throws std::invalid_argument with a reason for the client.
std::string mail_domain(std::string_view address);
// Digits with an optional leading "-", as an int64.
int64_t signed_whole_number(std::string_view name, std::string_view text);
boost::json::object parse_setting(const std::string& text);
