#pragma once
// The frame of every route that needs the mail server. post() finds the
// request's account in the registry (by `mail_account_name`, else by
// `account_id`) and, while the online flag is set, takes the account's mail
// proxy around task(), logging in first when the account has none:
//   - no registered account: status 0 "请先登录", task() does not run and
//     nothing is sent to any server;
//   - online: `mail_proxy` is set while task() runs and given back after it;
//     a failed login or a failing task() becomes the frame's status 0 reply
//     (the proxy is then not given back);
//   - offline: task() runs with `mail_proxy` empty; require_proxy() fails.
#include <memory>
#include <string>

#include "handle/base_handler.h"

class Account;
class MailProxy;

class ImapBaseHandler : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> post() override;

  // The proxy for a route's server work; fails when there is none (offline).
  MailProxy& require_proxy() const;

  std::string mail_account_name;     // the argument, or empty
  std::shared_ptr<Account> account;  // the account found
  std::shared_ptr<MailProxy> mail_proxy;  // while online and task() runs
};
