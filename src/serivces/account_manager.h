#pragma once
// Accounts as the running service knows them, and the registry of them by
// mail address. Everything here lives on the event-loop thread; no locks.
//
// Ownership: accounts are held by std::shared_ptr (the registry, and every
// request that is using one). A logged-in IMAP4Client holds its lost-listener
// (the account) weakly, so a connection never keeps an account alive: once an
// account has left the registry and its last request is done, a later loss of
// its connection is told to nobody and starts no login. The account owns its
// current MailProxy, which owns the client; the connection itself stays open
// until the server or the network ends it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serivces/imap.h"
#include "serivces/oauth_credential.h"

class MailProxy;
namespace body_readahead {
class Cache;
}

class Account : public IMAP4Client::LostListener, public std::enable_shared_from_this<Account> {
 public:
  Account(int64_t id, std::string username, std::string password, std::string smtp_host,
          int smtp_port, std::string imap_host, int imap_port, bool imap_ssl, bool smtp_tls,
          std::string host)
      : id(id),
        username(std::move(username)),
        password(std::move(password)),
        smtp_host(std::move(smtp_host)),
        smtp_port(smtp_port),
        imap_host(std::move(imap_host)),
        imap_port(imap_port),
        imap_ssl(imap_ssl),
        smtp_tls(smtp_tls),
        host(std::move(host)) {}
  ~Account() override;

  int64_t id;            // mail_account.id; -1 for an account built only to test a login
  std::string username;  // the mail address: login name and registry key
  std::string password;  // in the clear, in memory only; never logged
  std::string smtp_host;
  int smtp_port;
  std::string imap_host;
  int imap_port;
  bool imap_ssl;  // setting's exchange_server == 1: TLS from the first byte
  bool smtp_tls;  // setting's enable_starttls == 1: submission requires TLS
  std::string host;  // the mail domain (after the last '@')
  // Set for an account that signs in with OAuth; `password` is empty then.
  std::shared_ptr<OAuthCredential> oauth;
  // Where its logins are counted for the service's clean stop (its
  // registry's); none for an account of a tool or test.
  LoggedInClients* logged_in = nullptr;
  // Messages read ahead for its next body batch (body_readahead.h); made by
  // the first batch that reads ahead, and gone with the account.
  std::shared_ptr<body_readahead::Cache> read_ahead;

  // The account's current mail proxy, and the one last handed out. Each
  // holds at most one; both are emptied by a loss.
  std::shared_ptr<MailProxy> idle_proxy_set;
  std::shared_ptr<MailProxy> busy_proxy_set;

  // The current proxy, logging in first when there is none. Every caller gets
  // the same proxy; nobody waits for another to give it back. A login of the
  // account's own that is already under way (the one after a loss, or another
  // request's) is waited for rather than doubled, so a request that comes
  // while the account logs in again opens no second connection. Fails with
  // username + "登录异常：" + the login's reason (the text /auth_login gives for
  // the same cause) when the login fails (with the sign-in-again message
  // when an OAuth account's refresh token was refused), or with loginImap's own
  // failure for a user name or password outside ASCII.
  boost::asio::awaitable<std::shared_ptr<MailProxy>> get_mail_proxy();
  // The one place a request goes on over a new connection: when `proxy`'s
  // connection is gone, the account's next proxy (logging in again) takes
  // its place. When that login fails, its reason is logged and the lost
  // proxy kept, so that what the request asks next fails as it would have.
  // Nothing happens while the connection is up.
  boost::asio::awaitable<void> renew_lost_proxy(std::shared_ptr<MailProxy>& proxy);
  // Makes the proxy last handed out current again; the argument is not read.
  void give_back_mail_proxy(const std::shared_ptr<MailProxy>& proxy);

  // Starts a login for `ac` (always this account). `conn_result`, when given,
  // hears the outcome after the account has taken it in (the new proxy is
  // current before the caller is told of a success). Returns the login's
  // result, which the account hears first: by the time a waiter resumes, the
  // outcome has been taken in. Throws at once, opening nothing, for a user
  // name or password outside ASCII.
  std::shared_ptr<ConnResult> login(std::shared_ptr<Account> ac, std::shared_ptr<ConnResult> conn_result);
  void onLoginImapSuccess(std::shared_ptr<IMAP4Client> client, const std::shared_ptr<ConnResult>& conn_result);
  void onLoginImapFailed(std::exception_ptr failure, const std::shared_ptr<ConnResult>& conn_result);

  // True while either slot holds a proxy.
  bool connected() const { return idle_proxy_set || busy_proxy_set; }

  // A connection of this account was lost (any of them, also one that a later
  // login has replaced): logs it, empties both slots, starts one new login
  // unless one of the account's own is already under way.
  void onConnectionLost(IMAP4Client& client) override;

 private:
  // The loop the account's logins run on; known from the first login.
  boost::asio::any_io_executor loop_;
  // The account's own login (one without a caller's result) while it runs.
  std::shared_ptr<ConnResult> own_login_;
  bool own_login_running() const { return own_login_ && own_login_->pending(); }
};

class AccountManager {
 public:
  // Empty. The service makes one at start and builds its route table on it;
  // a test or tool makes its own.
  AccountManager() = default;
  AccountManager(const AccountManager&) = delete;
  AccountManager& operator=(const AccountManager&) = delete;

  // Registers under account->username, replacing an earlier one (logged).
  void updateAccount(std::shared_ptr<Account> account);
  bool hasAccount(std::string_view name) const;
  void removeAccount(std::string_view name);
  std::shared_ptr<Account> getAccount(std::string_view name) const;
  // `id` must be a whole number in decimal; anything else throws
  // std::invalid_argument. First account in registry order with that id.
  std::shared_ptr<Account> getAccountByid(std::string_view id) const;
  std::shared_ptr<Account> getAccountByid(int64_t id) const;
  void removeAll();

  // The clients its accounts have logged in (Account::logged_in), which a
  // clean stop logs out.
  LoggedInClients logged_in;

 private:
  // Registration order matters for getAccountByid, so a vector, not a map;
  // a user has a handful of accounts.
  std::vector<std::pair<std::string, std::shared_ptr<Account>>> accounts_;
};
