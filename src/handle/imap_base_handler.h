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
//   - offline: task() runs with `mail_proxy` empty; require_proxy() fails;
//   - a folder found changed on the server (FolderChanged out of task()):
//     its stored titles and contents are removed and its new UIDVALIDITY
//     recorded, then the reply is status 0 with the reason.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "handle/base_handler.h"

class Account;
class MailProxy;

class ImapBaseHandler : public BaseHandler {
 public:
  boost::asio::awaitable<ResultFormatter> post() override;

  // The proxy for a route's server work; fails when there is none (offline).
  MailProxy& require_proxy() const;
  // The UIDVALIDITY under which the account's titles of `mail_box` were
  // stored, for the mailbox operations to check; none when not recorded.
  boost::asio::awaitable<std::optional<std::uint32_t>> folder_validity(const std::string& mail_box);

  std::string mail_account_name;     // the argument, or empty
  std::shared_ptr<Account> account;  // the account found
  std::shared_ptr<MailProxy> mail_proxy;  // while online and task() runs
};
