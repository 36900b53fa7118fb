#pragma once
// Account routes: register the stored accounts of a CRM user (/login), add a
// verified new account (/auth_login), change a password or the server
// settings after a test login (/change_pwd, /edit_setting_pwd), and remove an
// account with its folders, titles and orphaned contents (/del_account).
// None of them uses the IMAP-backed frame: they run online and offline alike.
#include "handle/base_handler.h"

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
